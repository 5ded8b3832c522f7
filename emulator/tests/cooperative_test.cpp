// Cooperative launches: every block resident at once, a grid barrier on the launch's workspace
// (%envreg1:%envreg2) with a release atomic and acquire loads, and the grid-wide deadlock check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

// %rd12: the grid workspace. Thread 0 of each block adds 1 to its counter word and spins until
// every block has; the block barrier then holds the block's other threads until it is through.
const std::string kGridBarrier =
    "mov.u32 %r10, %envreg1;\nmov.u32 %r11, %envreg2;\ncvt.u64.u32 %rd10, %r10;\ncvt.u64.u32 %rd11, %r11;\n"
    "shl.b64 %rd10, %rd10, 32;\nor.b64 %rd12, %rd10, %rd11;\n"
    "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra ARRIVED;\n"
    "mov.u32 %r12, 1;\natom.add.release.gpu.u32 %r13, [%rd12+4], %r12;\n"
    "mov.u32 %r14, %nctaid.x;\nSPIN:\nld.acquire.gpu.u32 %r15, [%rd12+4];\nsetp.lt.u32 %p2, %r15, %r14;\n@%p2 bra SPIN;\n"
    "ARRIVED:\nbar.sync 0;\n";
// Thread 0 of block b writes b + 1 to word b of the buffer before the barrier and reads word
// (b + 1) % blocks after it, into word b of the other buffer.
const std::string kExchange =
    "mov.u32 %r20, %ctaid.x;\nmov.u32 %r21, %nctaid.x;\nmul.wide.u32 %rd20, %r20, 4;\nadd.s64 %rd21, %rd1, %rd20;\n"
    "add.s32 %r22, %r20, 1;\nsetp.ne.s32 %p3, %r1, 0;\n@!%p3 st.global.u32 [%rd21], %r22;\n";
const std::string kReadNeighbour =
    "rem.u32 %r23, %r22, %r21;\nmul.wide.u32 %rd22, %r23, 4;\nadd.s64 %rd23, %rd1, %rd22;\n"
    "@!%p3 ld.global.u32 %r24, [%rd23];\nadd.s64 %rd24, %rd2, %rd20;\n@!%p3 st.global.u32 [%rd24], %r24;\n";

struct Grid_run {
  zemu::Launch_report report;
  std::vector<uint32_t> other;
};

Grid_run run_blocks(const std::string& body, unsigned blocks, bool cooperative) {
  zemu::Module module;
  zemu::parse_ptx(kernel(body), "probe.ptx", module);
  void* buffer = zemu::allocate(kBufferBytes, "buffer");
  void* other = zemu::allocate(kBufferBytes, "other");
  std::memset(buffer, 0, kBufferBytes);
  zemu::mark_defined(buffer, kBufferBytes);
  Params params{reinterpret_cast<uint64_t>(buffer), reinterpret_cast<uint64_t>(other)};
  const unsigned grid[3] = {blocks, 1, 1}, block[3] = {64, 1, 1};
  Grid_run r;
  r.report = zemu::run_grid(zemu::device(), module, module.entries.at(0), grid, block, 0, &params, cooperative);
  r.other.assign(static_cast<uint32_t*>(other), static_cast<uint32_t*>(other) + blocks);
  zemu::release(buffer);
  zemu::release(other);
  return r;
}

TEST(EmulatorCooperativeLaunch, BlocksSeeEachOthersWritesAfterTheGridBarrier) {
  constexpr unsigned kBlocks = 12;
  const Grid_run r = run_blocks(kExchange + kGridBarrier + kReadNeighbour, kBlocks, true);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  for (unsigned b = 0; b < kBlocks; ++b) EXPECT_EQ(r.other[b], (b + 1) % kBlocks + 1) << b;
}

TEST(EmulatorCooperativeLaunch, ALaunchThatIsNotCooperativeHasNoGridWorkspace) {
  const Grid_run r = run_blocks("mov.u32 %r10, %envreg1;\nmov.u32 %r11, %envreg2;\nor.b32 %r12, %r10, %r11;\n"
                                "mov.u32 %r20, %ctaid.x;\nmul.wide.u32 %rd20, %r20, 4;\nadd.s64 %rd24, %rd2, %rd20;\n"
                                "st.global.u32 [%rd24], %r12;\n",
                                2, false);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  EXPECT_EQ(r.other[0], 0u);
  EXPECT_EQ(r.other[1], 0u);
}

// Block 0 leaves before the barrier: the others would spin for ever.
TEST(EmulatorCooperativeLaunch, ABlockThatSkipsTheGridBarrierIsReportedNotWaitedFor) {
  const Grid_run r = run_blocks("mov.u32 %r20, %ctaid.x;\nsetp.eq.s32 %p5, %r20, 0;\n@%p5 exit;\n" + kGridBarrier, 4, true);
  // The first block to find the deadlock reports it; the others are stopped without a report.
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("deadlock of the cooperative launch: every block left spins"), std::string::npos)
      << r.report.errors[0];
}

// A block that faults stops the blocks that wait for it at the grid barrier; the fault is the report.
TEST(EmulatorCooperativeLaunch, AFaultingBlockStopsTheOthers) {
  const std::string fault = "mov.u32 %r20, %ctaid.x;\nsetp.ne.s32 %p5, %r20, 2;\n@%p5 bra FINE;\n"
                            "ld.global.u32 %r30, [%rd1+4096];\nFINE:\n";
  const Grid_run r = run_blocks(fault + kGridBarrier, 6, true);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("out-of-bounds global access"), std::string::npos) << r.report.errors[0];
  EXPECT_NE(r.report.errors[0].find("block (2,0,0)"), std::string::npos) << r.report.errors[0];
}

// What a multiprocessor holds at once bounds a cooperative grid: 228 KiB of shared memory (1 KiB
// reserved per block), 2,048 threads, 32 blocks.
TEST(EmulatorCooperativeLaunch, BlocksPerMultiprocessorFollowSharedMemoryAndThreads) {
  zemu::Module module;
  zemu::parse_ptx(kernel(""), "probe.ptx", module);  // 4 KiB of static shared memory
  const zemu::Entry& e = module.entries.at(0);
  EXPECT_EQ(zemu::cooperative_blocks_per_sm(e, 256, 200 * 1024), 1);
  EXPECT_EQ(zemu::cooperative_blocks_per_sm(e, 256, 100 * 1024), 2);
  EXPECT_EQ(zemu::cooperative_blocks_per_sm(e, 256, 0), 8);
  EXPECT_EQ(zemu::cooperative_blocks_per_sm(e, 32, 0), 32);
}

}  // namespace
