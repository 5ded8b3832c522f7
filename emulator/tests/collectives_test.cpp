// Warp collectives: divergence, member masks, the shuffle lane formula, ldmatrix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

const Check_case kCollectiveChecks[] = {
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
};

ZEMU_CHECK_SUITE(CollectiveCheck, kCollectiveChecks);

// Butterfly shuffles over the quad and a broadcast from lane 0, as the kernels reduce rows.
TEST(EmulatorSemantics, ShufflesFollowTheLaneFormula) {
  const Probe_run r = run(
      "mov.u32 %r3, -1;\nshfl.sync.bfly.b32 %r4, %r1, 2, 31, %r3;\nshfl.sync.idx.b32 %r5, %r1, 0, 31, %r3;\n"
      "shl.b32 %r6, %r5, 16;\nor.b32 %r4, %r4, %r6;\n"
      + store_per_thread("%r4"),
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), lane ^ 2u) << lane;
}

// Each half of a warp shuffles among itself, with its own member mask and at its own instruction.
TEST(EmulatorSemantics, ShufflesWithPartialMasksNeedOnlyTheirMembers) {
  const Probe_run r = run(
      "setp.lt.u32 %p1, %r1, 16;\n@%p1 bra LOW;\nmov.u32 %r3, -65536;\nshfl.sync.bfly.b32 %r4, %r1, 2, 31, %r3;\n"
      "bra.uni STORE;\nLOW:\nmov.u32 %r3, 65535;\nshfl.sync.bfly.b32 %r4, %r1, 1, 31, %r3;\nSTORE:\n"
      + store_per_thread("%r4"),
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), lane < 16 ? lane ^ 1u : lane ^ 2u) << lane;
}

// ldmatrix .x1: lanes 0-7 name the rows; lane l receives row l / 4, columns 2(l % 4) and 2(l % 4) + 1.
TEST(EmulatorSemantics, LdmatrixDistributesRowsOverTheQuads) {
  const Probe_run r = run(
      // Thread t writes halfwords 2t and 2t + 1 of an 8 x 8 tile of values 0..63 (16-byte rows).
      "shl.b32 %r20, %r1, 2;\nadd.s32 %r21, %r2, %r20;\nshl.b32 %r22, %r1, 1;\nadd.s32 %r23, %r22, 1;\n"
      "shl.b32 %r23, %r23, 16;\nor.b32 %r22, %r22, %r23;\nst.shared.u32 [%r21], %r22;\nbar.sync 0;\n"
      "and.b32 %r24, %r1, 7;\nshl.b32 %r24, %r24, 4;\nadd.s32 %r25, %r2, %r24;\n"
      "ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%r26}, [%r25];\n"
      + store_per_thread("%r26"),
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) {
    const uint32_t first = 8 * (lane / 4) + 2 * (lane % 4);
    EXPECT_EQ(stored_word(r, lane), first | ((first + 1) << 16)) << lane;
  }
}

}  // namespace
