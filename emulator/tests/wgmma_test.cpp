// The warpgroup MMA unit: its operand checks and what it multiplies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"
#include "wgmma_macros.h"

namespace {

using namespace zemu_test;

const Check_case kWgmmaChecks[] = {
    {"wgmma_accumulator_read_before_wait", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE STORE_F1 MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT STORE_F1,
     "register %f1 is an operand of a wgmma whose group is still pending"},
    {"accumulator_written_by_a_bit_field_insert_before_wait", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE "bfi.b32 %f1, %r22, %r22, 0, 8;\n"
     MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT
     "bfi.b32 %f1, %r22, %r22, 0, 8;\n",
     "register %f1 is an operand of a wgmma whose group is still pending"},
    {"shared_written_under_an_inflight_wgmma", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE
     "st.shared.u32 [%r21], %r22;\n" MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT
     "st.shared.u32 [%r21], %r22;\n",
     "shared memory written while a wgmma that reads it is in flight"},
    // What is in flight is what the operands read: B 1024 bytes past the end of A, a write between
    // them is no hazard.
    {"wgmma_in_flight_covers_its_operands_only", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS "add.s64 %rd12, %rd11, 192;\n" MMA_ISSUE
     "setp.eq.u32 %p6, %r1, 0;\n@%p6 st.shared.u32 [%r2+3072], %r22;\n" MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS "add.s64 %rd12, %rd11, 192;\n" MMA_ISSUE
     "setp.eq.u32 %p6, %r1, 0;\n@%p6 st.shared.u32 [%r2+2560], %r22;\n" MMA_WAIT,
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
    // The accumulators are written between the fence and the MMA that reads them.
    {"accumulator_written_after_the_wgmma_fence", 128,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS
     "wgmma.fence.sync.aligned;\nmov.f32 %f1, 0f3F800000;\n" MMA_ASYNC MMA_WAIT,
     FILL_TILE "fence.proxy.async.shared::cta;\nbar.sync 0;\n" MMA_DESCRIPTORS
     "mov.f32 %f1, 0f3F800000;\nwgmma.fence.sync.aligned;\n" MMA_ASYNC MMA_WAIT,
     "register %f1 is written after the last wgmma.fence and is an operand of this wgmma"},
};

ZEMU_CHECK_SUITE(WgmmaCheck, kWgmmaChecks);

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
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
