// Each check of the emulator trips on a small faulty kernel of its own, and stays quiet on its
// corrected twin. The kernels are PTX, written the way nvcc writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"

namespace {

struct Params {
  uint64_t buffer;  // a global allocation of kBufferBytes
  uint64_t other;   // a second one
};
constexpr uint64_t kBufferBytes = 256;

std::string kernel(const std::string& body, const std::string& declarations = "") {
  return R"(.version 9.0
.target sm_90a
.address_size 64
.visible .entry probe(
	.param .align 8 .b8 probe_param_0[16]
)
{
	.reg .pred 	%p<8>;
	.reg .b16 	%rs<8>;
	.reg .b32 	%r<64>;
	.reg .b64 	%rd<32>;
	.reg .f32 	%f<64>;
	.shared .align 1024 .b8 tile[4096];
)" + declarations + R"(
	ld.param.u64 	%rd1, [probe_param_0];
	ld.param.u64 	%rd2, [probe_param_0+8];
	mov.u32 	%r1, %tid.x;
	mov.u32 	%r2, tile;
)" + body + R"(
	ret;
}
)";
}

struct Probe_run {
  zemu::Launch_report report;
  std::vector<uint8_t> buffer;
};

Probe_run run(const std::string& body, unsigned threads, const std::string& declarations = "", bool free_first = false) {
  zemu::Module module;
  zemu::parse_ptx(kernel(body, declarations), "probe.ptx", module);
  void* buffer = zemu::allocate(kBufferBytes, "buffer");
  void* other = zemu::allocate(kBufferBytes, "other");
  std::memset(buffer, 0, kBufferBytes);
  zemu::mark_defined(buffer, kBufferBytes);
  Params params{reinterpret_cast<uint64_t>(buffer), reinterpret_cast<uint64_t>(other)};
  if (free_first) zemu::release(buffer);
  const unsigned grid[3] = {1, 1, 1}, block[3] = {threads, 1, 1};
  Probe_run r;
  r.report = zemu::run_grid(zemu::device(), module, module.entries.at(0), grid, block, 0, &params);
  if (!free_first) {
    r.buffer.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + kBufferBytes);
    zemu::release(buffer);
  }
  zemu::release(other);
  return r;
}

// The i-th 32-bit word the kernel stored to `buffer`.
uint32_t stored_word(const Probe_run& r, int i) {
  uint32_t v;
  std::memcpy(&v, &r.buffer[4 * i], 4);
  return v;
}

struct Check_case {
  const char* name;
  unsigned threads;
  const char* faulty;   // must trip the check
  const char* sound;    // the same kernel mended: must trip nothing
  const char* message;  // what the report says
  const char* declarations = "";
};

void PrintTo(const Check_case& c, std::ostream* os) { *os << c.name; }

class EmulatorCheck : public ::testing::TestWithParam<Check_case> {};

TEST_P(EmulatorCheck, TripsOnTheFaultAndNotOnItsMend) {
  const Check_case& c = GetParam();
  const Probe_run bad = run(c.faulty, c.threads, c.declarations);
  ASSERT_FALSE(bad.report.errors.empty()) << "the fault went unnoticed";
  const std::string& e = bad.report.errors[0];
  EXPECT_NE(e.find(c.message), std::string::npos) << e;
  EXPECT_NE(e.find("kernel probe, block (0,0,0)"), std::string::npos) << e;
  EXPECT_NE(e.find("PTX line "), std::string::npos) << e;
  const Probe_run good = run(c.sound, c.threads, c.declarations);
  EXPECT_TRUE(good.report.errors.empty()) << good.report.errors.at(0);
}

// A wgmma m64n8k16 of the warpgroup over `tile` (A at 0, B at 2048, no swizzle), accumulating
// into %f1..%f4, then %f1 stored to buffer[tid].
#define MMA_DESCRIPTORS \
  "	shr.u32 	%r10, %r2, 4;\n" \
  "	cvt.u64.u32 	%rd10, %r10;\n" \
  "	or.b64 	%rd11, %rd10, 68720001024;\n"  /* LBO 128, SBO 256 */ \
  "	add.s64 	%rd12, %rd11, 128;\n"          /* B 2048 bytes further */
#define MMA_ASYNC \
  "	setp.ne.b32 	%p1, 0, 0;\n" \
  "	wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f1, %f2, %f3, %f4}, %rd11, %rd12, %p1, 1, 1, 0, 0;\n" \
  "	wgmma.commit_group.sync.aligned;\n"
#define MMA_ISSUE "	wgmma.fence.sync.aligned;\n" MMA_ASYNC
#define MMA_WAIT "	wgmma.wait_group.sync.aligned 0;\n"
#define STORE_F1 \
  "	and.b32 	%r25, %r1, 63;\n" \
  "	mul.wide.u32 	%rd20, %r25, 4;\n" \
  "	add.s64 	%rd21, %rd1, %rd20;\n" \
  "	st.global.f32 	[%rd21], %f1;\n"
// Every thread zeroes its 32 bytes of the tile, then the writes are fenced for the async proxy
// and ordered by a barrier.
#define FILL_TILE \
  "	shl.b32 	%r20, %r1, 5;\n" \
  "	add.s32 	%r21, %r2, %r20;\n" \
  "	mov.b32 	%r22, 0;\n" \
  "	st.shared.v4.u32 	[%r21], {%r22, %r22, %r22, %r22};\n" \
  "	st.shared.v4.u32 	[%r21+16], {%r22, %r22, %r22, %r22};\n"

const Check_case kCases[] = {
    {"global_out_of_bounds", 1, "ld.global.u32 %r3, [%rd1+256];\n", "ld.global.u32 %r3, [%rd1+252];\n",
     "out-of-bounds global access"},
    {"global_misaligned", 1, "ld.global.u32 %r3, [%rd1+2];\n", "ld.global.u32 %r3, [%rd1+4];\n",
     "misaligned global access"},
    {"shared_out_of_bounds", 1,
     "mov.u32 %r3, 0;\nst.shared.u32 [%r2+4096], %r3;\n", "mov.u32 %r3, 0;\nst.shared.u32 [%r2+4092], %r3;\n",
     "out-of-bounds shared access"},
    {"shared_misaligned", 1, "mov.u32 %r3, 0;\nst.shared.u32 [%r2+6], %r3;\n",
     "mov.u32 %r3, 0;\nst.shared.u32 [%r2+8], %r3;\n", "misaligned shared access"},
    {"local_out_of_bounds", 1, "mov.u64 %rd3, depot;\nmov.u32 %r3, 0;\nst.local.u32 [%rd3+8], %r3;\n",
     "mov.u64 %rd3, depot;\nmov.u32 %r3, 0;\nst.local.u32 [%rd3+4], %r3;\n", "out-of-bounds local access",
     ".local .align 4 .b8 depot[8];\n"},
    {"unwritten_value_to_global", 1,
     "ld.shared.u32 %r3, [%r2];\nst.global.u32 [%rd1], %r3;\n",
     "mov.u32 %r4, 7;\nst.shared.u32 [%r2], %r4;\nbar.sync 0;\nld.shared.u32 %r3, [%r2];\nst.global.u32 [%rd1], %r3;\n",
     "value derived from memory nobody wrote is stored to global memory"},
    // Definedness is per element of a vector access: the written element of a pair is clean.
    {"unwritten_element_of_a_vector_to_global", 1,
     "mov.u32 %r3, 7;\nld.shared.u32 %r4, [%r2+64];\nst.shared.v2.u32 [%r2], {%r3, %r4};\nbar.sync 0;\n"
     "ld.shared.v2.u32 {%r5, %r6}, [%r2];\nst.global.u32 [%rd1], %r6;\n",
     "mov.u32 %r3, 7;\nld.shared.u32 %r4, [%r2+64];\nst.shared.v2.u32 [%r2], {%r3, %r4};\nbar.sync 0;\n"
     "ld.shared.v2.u32 {%r5, %r6}, [%r2];\nst.global.u32 [%rd1], %r5;\n",
     "value derived from memory nobody wrote is stored to global memory"},
    {"unwritten_value_as_address", 1,
     "ld.shared.u32 %r3, [%r2];\nld.shared.u32 %r4, [%r3];\n",
     "mov.u32 %r4, 0;\nst.shared.u32 [%r2], %r4;\nbar.sync 0;\nld.shared.u32 %r3, [%r2];\nadd.s32 %r3, %r3, %r2;\nld.shared.u32 %r4, [%r3];\n",
     "address computed from a value nobody wrote"},
    {"race_without_barrier", 64,
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\n"
     "setp.ne.s32 %p2, %r1, 32;\n@%p2 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\nbar.sync 0;\n"
     "setp.ne.s32 %p2, %r1, 32;\n@%p2 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race: read after an unordered write by thread 0"},
    // A named barrier orders its participants only: warps 0 and 1 meet at barrier 1; warp 2 reads.
    {"named_barrier_orders_only_participants", 96,
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\n"
     "setp.ge.u32 %p2, %r1, 64;\n@%p2 bra AFTER;\nbar.sync 1, 64;\nAFTER:\n"
     "setp.ne.s32 %p3, %r1, 64;\n@%p3 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\n"
     "setp.ge.u32 %p2, %r1, 64;\n@%p2 bra AFTER;\nbar.sync 1, 64;\nAFTER:\n"
     "setp.ne.s32 %p3, %r1, 32;\n@%p3 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race"},
    // bar.arrive orders the producer's earlier writes before the consumers' later reads, not the
    // producer's later writes.
    {"arrive_orders_only_earlier_accesses", 64,
     "shl.b32 %r20, %r1, 2;\nadd.s32 %r21, %r2, %r20;\nsetp.ge.u32 %p1, %r1, 32;\n@%p1 bra CONSUMER;\n"
     "bar.arrive 1, 64;\nmov.u32 %r3, 1;\nst.shared.u32 [%r21], %r3;\nbra.uni DONE;\n"
     "CONSUMER:\nbar.sync 1, 64;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shl.b32 %r20, %r1, 2;\nadd.s32 %r21, %r2, %r20;\nsetp.ge.u32 %p1, %r1, 32;\n@%p1 bra CONSUMER;\n"
     "mov.u32 %r3, 1;\nst.shared.u32 [%r21], %r3;\nbar.arrive 1, 64;\nbra.uni DONE;\n"
     "CONSUMER:\nbar.sync 1, 64;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race: read after an unordered write"},
    {"cp_async_destination_read_before_wait", 32,
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\ncp.async.cg.shared.global [%r21], [%rd1], 16;\n"
     "cp.async.commit_group;\nld.shared.u32 %r3, [%r21];\ncp.async.wait_all;\n",
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\ncp.async.cg.shared.global [%r21], [%rd1], 16;\n"
     "cp.async.commit_group;\ncp.async.wait_all;\nld.shared.u32 %r3, [%r21];\n",
     "shared memory accessed while a cp.async to it is pending"},
    {"wgmma_accumulator_read_before_wait", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE STORE_F1 MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT STORE_F1,
     "register %f1 is an operand of a wgmma whose group is still pending"},
    {"shared_written_under_an_inflight_wgmma", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE
     "st.shared.u32 [%r21], %r22;\n" MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT
     "st.shared.u32 [%r21], %r22;\n",
     "shared memory written while a wgmma that reads it is in flight"},
    {"wgmma_reads_generic_writes_without_proxy_fence", 128,
     FILL_TILE "bar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT,
     "with no fence.proxy.async ordered before the read"},
    // Warpgroup 1 fills the tile that warpgroup 0 multiplies.
    {"wgmma_reads_without_barrier", 256,
     "setp.lt.u32 %p5, %r1, 128;\n@%p5 bra MMA;\nadd.s32 %r1, %r1, -128;\n" FILL_TILE
     "fence.proxy.async.shared::cta;\nbra.uni DONE;\nMMA:\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT "DONE:\n",
     "setp.lt.u32 %p5, %r1, 128;\n@%p5 bra MMA;\nadd.s32 %r1, %r1, -128;\n" FILL_TILE
     "fence.proxy.async.shared::cta;\nbar.sync 0;\nbra.uni DONE;\nMMA:\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT
     "DONE:\n",
     "shared-memory race: wgmma reads a location"},
    {"wgmma_descriptors_differ", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS
     "and.b32 %r30, %r1, 64;\nshr.u32 %r30, %r30, 6;\ncvt.u64.u32 %rd30, %r30;\nadd.s64 %rd11, %rd11, %rd30;\n" MMA_ISSUE MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT,
     "wgmma descriptors differ across the warpgroup"},
    {"shuffle_in_divergence", 32,
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\n@%p1 bra LOW;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\nbra.uni DONE;\n"
     "LOW:\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\nDONE:\n",
     "mov.u32 %r3, -1;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\n",
     "warp reached different collectives (divergence)"},
    {"shuffle_masks_differ", 32,
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\nselp.b32 %r3, -1, 65535, %p1;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\n",
     "mov.u32 %r3, -1;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\n", "shfl.sync with mismatched member masks"},
    {"warpgroup_in_divergence", 128,
     "setp.lt.u32 %p1, %r1, 64;\n@%p1 bra LOW;\nwgmma.fence.sync.aligned;\nbra.uni DONE;\nLOW:\nwgmma.fence.sync.aligned;\nDONE:\n",
     "wgmma.fence.sync.aligned;\n", "warpgroup reached different collectives"},
    // The accumulators are written between the fence and the MMA that reads them.
    {"accumulator_written_after_the_wgmma_fence", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS
     "wgmma.fence.sync.aligned;\nmov.f32 %f1, 0f3F800000;\n" MMA_ASYNC MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS
     "mov.f32 %f1, 0f3F800000;\nwgmma.fence.sync.aligned;\n" MMA_ASYNC MMA_WAIT,
     "register %f1 is written after the last wgmma.fence and is an operand of this wgmma"},
    // Races are per byte: threads 0 and 1 storing one byte race, storing adjacent bytes do not.
    {"byte_stores_race", 2,
     "mov.u16 %rs1, 7;\nst.shared.u8 [%r2], %rs1;\n",
     "mov.u16 %rs1, 7;\nadd.s32 %r3, %r2, %r1;\nst.shared.u8 [%r3], %rs1;\n",
     "shared-memory race: write after an unordered write by thread"},
    // A counted barrier counts a warp with exited lanes as 32 threads: lanes 16 to 31 exit, and
    // warps 0 and 1 complete a barrier of 64; a barrier of 96 waits for a third warp forever.
    {"counted_barrier_waits_for_warps", 64,
     "setp.ge.u32 %p1, %r1, 16;\nsetp.lt.u32 %p2, %r1, 32;\nand.pred %p3, %p1, %p2;\n@%p3 bra DONE;\nbar.sync 1, 96;\nDONE:\n",
     "setp.ge.u32 %p1, %r1, 16;\nsetp.lt.u32 %p2, %r1, 32;\nand.pred %p3, %p1, %p2;\n@%p3 bra DONE;\nbar.sync 1, 64;\nDONE:\n",
     "deadlock: every remaining thread waits"},
    {"deadlock", 64,
     "setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 1, 64;\nDONE:\n",
     "bar.sync 1, 64;\n", "deadlock: every remaining thread waits"},
};

INSTANTIATE_TEST_SUITE_P(Emulator, EmulatorCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Check_case>& info) { return std::string(info.param.name); });

TEST(EmulatorCheckTest, AccessToFreedMemory) {
  const Probe_run r = run("ld.global.u32 %r3, [%rd1];\n", 32, "", true);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("access to freed global memory"), std::string::npos) << r.report.errors[0];
  EXPECT_NE(r.report.errors[0].find("address 0x"), std::string::npos) << r.report.errors[0];
}

TEST(EmulatorCheckTest, DeadlockNamesEveryWarpsPosition) {
  const Probe_run r = run("setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 1, 64;\nDONE:\n", 64);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("warp 0: 32 lanes at barrier 1"), std::string::npos) << r.report.errors[0];
  EXPECT_NE(r.report.errors[0].find("warp 1: 32 lanes at exited"), std::string::npos) << r.report.errors[0];
}

TEST(EmulatorCheckTest, UnsupportedInstructionNamesItsLine) {
  const std::string text = kernel("tanh.approx.f32 %f1, %f2;\n");
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find("tanh"), '\n'));
  zemu::Module m;
  try {
    zemu::parse_ptx(text, "probe.ptx", m);
    FAIL() << "parsed";
  } catch (const std::exception& e) {
    const std::string expected = "probe.ptx:" + std::to_string(line) + ": unsupported instruction: tanh.approx.f32";
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

// cp.async with a source size reads that many bytes and zero-fills the rest of the 16.
TEST(EmulatorSemantics, CpAsyncZeroFillsPastTheSourceSize) {
  // Thread 0 copies 16 bytes of `other` with a source size, then stores the 16 shared bytes.
  auto copy_with_source_size = [](int src_bytes) {
    return run("setp.ne.s32 %p1, %r1, 0;\n@%p1 bra DONE;\nmov.u32 %r5, " + std::to_string(src_bytes) +
                   ";\ncp.async.cg.shared.global [%r2], [%rd2], 16, %r5;\ncp.async.wait_all;\n"
                   "ld.shared.v4.u32 {%r6, %r7, %r8, %r9}, [%r2];\nst.global.v4.u32 [%rd1], {%r6, %r7, %r8, %r9};\nDONE:\n",
               32);
  };
  // `other` was never written: its first 6 bytes are read, and count as unwritten memory
  // reaching global memory.
  const Probe_run r = copy_with_source_size(6);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("nobody wrote"), std::string::npos) << r.report.errors[0];
  const Probe_run clean = copy_with_source_size(0);
  ASSERT_TRUE(clean.report.errors.empty()) << clean.report.errors[0];
  EXPECT_EQ(std::vector<uint8_t>(clean.buffer.begin(), clean.buffer.begin() + 16), std::vector<uint8_t>(16, 0));
}

// Butterfly shuffles over the quad and a broadcast from lane 0, as the kernels reduce rows.
TEST(EmulatorSemantics, ShufflesFollowTheLaneFormula) {
  const Probe_run r = run(
      "mov.u32 %r3, -1;\nshfl.sync.bfly.b32 %r4, %r1, 2, 31, %r3;\nshfl.sync.idx.b32 %r5, %r1, 0, 31, %r3;\n"
      "shl.b32 %r6, %r5, 16;\nor.b32 %r4, %r4, %r6;\n"
      "mul.wide.u32 %rd20, %r1, 4;\nadd.s64 %rd21, %rd1, %rd20;\nst.global.u32 [%rd21], %r4;\n",
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), lane ^ 2u) << lane;
}

// The MMA of a warpgroup multiplies what the descriptors describe: A = 1 everywhere (bf16 0x3f80),
// B = 2 everywhere: every accumulator is 16 x 2.
TEST(EmulatorSemantics, WgmmaFromDescriptors) {
  const Probe_run r = run(
      "shl.b32 %r20, %r1, 5;\nadd.s32 %r21, %r2, %r20;\nmov.b32 %r22, 1065369472;\n"  // 0x3f803f80
      "setp.ge.u32 %p3, %r1, 64;\nmov.b32 %r23, 1073758208;\nselp.b32 %r22, %r23, %r22, %p3;\n"  // 0x40004000 for B
      "st.shared.v4.u32 [%r21], {%r22, %r22, %r22, %r22};\nst.shared.v4.u32 [%r21+16], {%r22, %r22, %r22, %r22};\n"
      "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT
      "setp.ge.u32 %p4, %r1, 64;\n@%p4 bra DONE;\n" STORE_F1 "DONE:\n",
      128);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  EXPECT_EQ(r.report.counters.wgmma_by_shape.at("m64n8k16.bf16.SS"), 1u);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(stored_word(r, t), 0x42000000u) << t;  // 32.0f
}

}  // namespace

namespace {

// ldmatrix .x1: lanes 0-7 name the rows; lane l receives row l / 4, columns 2(l % 4) and 2(l % 4) + 1.
TEST(EmulatorSemantics, LdmatrixDistributesRowsOverTheQuads) {
  const Probe_run r = run(
      // Thread t writes halfwords 2t and 2t + 1 of an 8 x 8 tile of values 0..63 (16-byte rows).
      "shl.b32 %r20, %r1, 2;\nadd.s32 %r21, %r2, %r20;\nshl.b32 %r22, %r1, 1;\nadd.s32 %r23, %r22, 1;\n"
      "shl.b32 %r23, %r23, 16;\nor.b32 %r22, %r22, %r23;\nst.shared.u32 [%r21], %r22;\nbar.sync 0;\n"
      "and.b32 %r24, %r1, 7;\nshl.b32 %r24, %r24, 4;\nadd.s32 %r25, %r2, %r24;\n"
      "ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%r26}, [%r25];\n"
      "mul.wide.u32 %rd20, %r1, 4;\nadd.s64 %rd21, %rd1, %rd20;\nst.global.u32 [%rd21], %r26;\n",
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) {
    const uint32_t first = 8 * (lane / 4) + 2 * (lane % 4);
    EXPECT_EQ(stored_word(r, lane), first | ((first + 1) << 16)) << lane;
  }
}

}  // namespace

namespace {

// A barrier without a thread count waits for the threads that have not exited: warp 0 waits,
// warp 1 exits instead of arriving.
TEST(EmulatorSemantics, ExitedThreadsDoNotHoldUpTheBlockBarrier) {
  const Probe_run r = run("setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 0;\nDONE:\n", 64);
  EXPECT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  EXPECT_EQ(r.report.counters.barrier_waits, 32u);
}

}  // namespace

namespace {

// Each half of a warp shuffles among itself, with its own member mask and at its own instruction.
TEST(EmulatorSemantics, ShufflesWithPartialMasksNeedOnlyTheirMembers) {
  const Probe_run r = run(
      "setp.lt.u32 %p1, %r1, 16;\n@%p1 bra LOW;\nmov.u32 %r3, -65536;\nshfl.sync.bfly.b32 %r4, %r1, 2, 31, %r3;\n"
      "bra.uni STORE;\nLOW:\nmov.u32 %r3, 65535;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\nSTORE:\n"
      "mul.wide.u32 %rd20, %r1, 4;\nadd.s64 %rd21, %rd1, %rd20;\nst.global.u32 [%rd21], %r4;\n",
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), lane < 16 ? lane ^ 1u : lane ^ 2u) << lane;
}

// mad.hi adds to the high half of the double-width product, mad.wide to the whole of it.
TEST(EmulatorSemantics, MadHiAndWideUseTheDoubleWidthProduct) {
  const Probe_run r = run(
      "mov.u32 %r3, -1;\nmov.u32 %r4, 2;\nmov.u32 %r5, 5;\nmov.u64 %rd5, 3;\nmov.u32 %r6, -3;\n"
      "mad.hi.u32 %r7, %r3, %r4, %r5;\nmad.lo.u32 %r8, %r3, %r4, %r5;\nmad.hi.s32 %r9, %r6, %r4, %r5;\n"
      "mad.wide.u32 %rd6, %r3, %r4, %rd5;\nmad.wide.s32 %rd7, %r6, %r4, %rd5;\n"
      "st.global.v4.u32 [%rd1], {%r7, %r8, %r9, %r9};\nst.global.v2.u64 [%rd1+16], {%rd6, %rd7};\n",
      1);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  EXPECT_EQ(stored_word(r, 0), 1u + 5u);            // (2^32 - 1) x 2 = 2^33 - 2: high word 1
  EXPECT_EQ(stored_word(r, 1), 0xfffffffeu + 5u);   // low word 2^32 - 2
  EXPECT_EQ(stored_word(r, 2), 0xffffffffu + 5u);   // -3 x 2 = -6: high word -1
  uint64_t wide[2];
  std::memcpy(wide, &r.buffer[16], 16);
  EXPECT_EQ(wide[0], 0x1fffffffeull + 3);
  EXPECT_EQ(wide[1], static_cast<uint64_t>(-6 + 3));
}

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The rounding modifiers of add, mul, rcp and cvt round as they say, not to nearest.
TEST(EmulatorSemantics, DirectedRoundingModifiers) {
  // 1 + 2^-30 and 1/3 are not floats; 1/3 as a double converted to float.
  const Probe_run r = run(
      "add.rz.f32 %f1, 0f3F800000, 0f30800000;\nadd.rp.f32 %f2, 0f3F800000, 0f30800000;\n"
      "add.rm.f32 %f3, 0fBF800000, 0fB0800000;\nmul.rz.f32 %f4, 0f3EAAAAAB, 0f40400000;\n"
      "mul.rp.f32 %f5, 0f3EAAAAAB, 0f40400000;\nrcp.rz.f32 %f6, 0f40400000;\nrcp.rp.f32 %f7, 0f40400000;\n"
      "cvt.rz.f32.f64 %f8, 0d3FD5555555555555;\ncvt.rp.f32.f64 %f9, 0d3FD5555555555555;\n"
      "cvt.rn.f32.f64 %f10, 0d3FD5555555555555;\n"
      "st.global.v4.f32 [%rd1], {%f1, %f2, %f3, %f4};\nst.global.v4.f32 [%rd1+16], {%f5, %f6, %f7, %f8};\n"
      "st.global.v2.f32 [%rd1+32], {%f9, %f10};\n",
      1);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  const uint32_t expected[] = {
      0x3f800000u, 0x3f800001u,  // 1 + 2^-30 toward zero, up
      0xbf800001u,               // -1 - 2^-30 down
      0x3f800000u, 0x3f800001u,  // 0x3eaaaaab x 3 = 1 + 2^-25 toward zero, up
      0x3eaaaaaau, 0x3eaaaaabu,  // 1/3 toward zero, up
      0x3eaaaaaau, 0x3eaaaaabu,  // the double nearest 1/3 toward zero, up
      0x3eaaaaabu};              // and to nearest
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stored_word(r, i), expected[i]) << i;
}

// B as 16 x 8, MN-major without swizzle: its two 8-row K halves lie LBO apart (SBO would step to
// the next 8 columns, which N = 8 does not have). A = 1; B = 2 in K 0..7, 3 at LBO, 5 at SBO.
TEST(EmulatorSemantics, MnMajorInterleavedOperandStepsKByTheLeadingOffset) {
  const Probe_run r = run(
      "shl.b32 %r20, %r1, 5;\nadd.s32 %r21, %r2, %r20;\n"
      "mov.b32 %r22, 1065369472;\n"                                               // 1.0 x 2 (A, threads 0..63)
      "setp.ge.u32 %p3, %r1, 64;\nmov.b32 %r23, 1073758208;\nselp.b32 %r22, %r23, %r22, %p3;\n"  // 2.0 (B K 0..7)
      "setp.ge.u32 %p3, %r1, 72;\nmov.b32 %r23, 1077952576;\nselp.b32 %r22, %r23, %r22, %p3;\n"  // 3.0 at +256
      "setp.ge.u32 %p3, %r1, 80;\nmov.b32 %r23, 1084244128;\nselp.b32 %r22, %r23, %r22, %p3;\n"  // 5.0 at +512
      "st.shared.v4.u32 [%r21], {%r22, %r22, %r22, %r22};\nst.shared.v4.u32 [%r21+16], {%r22, %r22, %r22, %r22};\n"
      "fence.proxy.async.shared::cta;\nbar.sync 0;\n"
      "shr.u32 %r10, %r2, 4;\ncvt.u64.u32 %rd10, %r10;\nor.b64 %rd11, %rd10, 68720001024;\n"  // A: LBO 128, SBO 256
      "add.s64 %rd12, %rd10, 137440002176;\n"  // B: 2048 further, LBO 256, SBO 512
      "wgmma.fence.sync.aligned;\nsetp.ne.b32 %p1, 0, 0;\n"
      "wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f1, %f2, %f3, %f4}, %rd11, %rd12, %p1, 1, 1, 0, 1;\n"
      "wgmma.commit_group.sync.aligned;\n" MMA_WAIT
      "setp.ge.u32 %p4, %r1, 64;\n@%p4 bra DONE;\n" STORE_F1 "DONE:\n",
      128);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (int t = 0; t < 64; ++t) EXPECT_EQ(stored_word(r, t), bits_of(8 * 2.0f + 8 * 3.0f)) << t;
}

}  // namespace

namespace {

// The bank counter counts: 32 lanes storing words 2 apart hit 16 banks twice each (one extra
// wavefront), words 1 apart hit every bank once.
TEST(EmulatorCounters, BankConflictsOfAStridedStore) {
  for (const int stride : {1, 2}) {
    const Probe_run r = run("mov.u32 %r3, 7;\nshl.b32 %r4, %r1, " + std::to_string(stride + 1) +
                                ";\nadd.s32 %r5, %r2, %r4;\nst.shared.u32 [%r5], %r3;\n",
                            32);
    ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
    EXPECT_EQ(r.report.counters.shared_requests, 1u);
    EXPECT_EQ(r.report.counters.shared_extra_wavefronts, stride == 2 ? 1u : 0u) << stride;
    EXPECT_EQ(r.report.counters.extra_wavefronts_by_line.size(), stride == 2 ? 1u : 0u) << stride;
  }
}

}  // namespace
