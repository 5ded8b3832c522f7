// Warp collectives: divergence, member masks, the shuffle lane formula, votes, ldmatrix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block.h"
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
    {"vote_in_divergence", 32,
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\n@%p1 bra LOW;\nvote.sync.any.pred %p2, %p1, %r3;\nbra.uni DONE;\n"
     "LOW:\nvote.sync.any.pred %p2, %p1, %r3;\nDONE:\n",
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\nvote.sync.any.pred %p2, %p1, %r3;\n",
     "warp reached different collectives (divergence)"},
    {"vote_masks_differ", 32,
     "setp.lt.u32 %p1, %r1, 16;\nselp.b32 %r3, -1, 65535, %p1;\nvote.sync.all.pred %p2, %p1, %r3;\n",
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\nvote.sync.all.pred %p2, %p1, %r3;\n",
     "vote.sync with mismatched member masks"},
    {"ballot_masks_differ", 32,
     "setp.lt.u32 %p1, %r1, 16;\nselp.b32 %r3, -1, 65535, %p1;\nvote.sync.ballot.b32 %r4, %p1, %r3;\n",
     "mov.u32 %r3, -1;\nsetp.lt.u32 %p1, %r1, 16;\nvote.sync.ballot.b32 %r4, %p1, %r3;\n",
     "vote.sync with mismatched member masks"},
    {"vote_mask_names_an_exited_lane", 32,
     "setp.ge.u32 %p1, %r1, 16;\n@%p1 exit;\nmov.u32 %r3, -1;\nvote.sync.any.pred %p2, %p1, %r3;\n",
     "setp.ge.u32 %p1, %r1, 16;\n@%p1 exit;\nmov.u32 %r3, 65535;\nvote.sync.any.pred %p2, %p1, %r3;\n",
     "vote.sync mask names an exited lane"},
    {"warpgroup_in_divergence", 128,
     "setp.lt.u32 %p1, %r1, 64;\n@%p1 bra LOW;\nwgmma.fence.sync.aligned;\nbra.uni DONE;\nLOW:\nwgmma.fence.sync.aligned;\nDONE:\n",
     "wgmma.fence.sync.aligned;\n", "warpgroup reached different collectives"},
};

ZEMU_CHECK_SUITE(CollectiveCheck, kCollectiveChecks);

// Three warpgroups, which start with 168 registers per thread: warpgroup 2 runs `loader`, the
// others `compute`.
#define ZEMU_WARPGROUP_ROLES(loader, compute) \
  "setp.lt.u32 %p1, %r1, 256;\n@%p1 bra COMPUTE;\n" loader "bra.uni DONE;\nCOMPUTE:\n" compute "DONE:\n"
#define ZEMU_SETMAXNREG(action, count) "setmaxnreg." action ".sync.aligned.u32 " #count ";\n"

// The mended twins also show an .inc waiting for the .dec that makes room: warpgroups 0 and 1
// reach theirs first.
const Check_case kRegisterChecks[] = {
    {"setmaxnreg_count_off_the_grid", 384,
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 236)),
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 232)),
     "setmaxnreg count 236 is not a multiple of 8 in 24..256"},
    {"setmaxnreg_inc_without_room", 384, ZEMU_WARPGROUP_ROLES("", ZEMU_SETMAXNREG("inc", 232)),
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 232)),
     "setmaxnreg.inc waits for registers no warpgroup gives back"},
    {"setmaxnreg_dec_raises", 384,
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 176), ZEMU_SETMAXNREG("inc", 168)),
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 168)),
     "setmaxnreg.dec to 176 above the warpgroup's 168 registers per thread"},
    {"setmaxnreg_inc_lowers", 384,
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 160)),
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 200)),
     "setmaxnreg.inc to 160 below the warpgroup's 168 registers per thread"},
    {"setmaxnreg_in_divergence", 384,
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40),
                          "setp.lt.u32 %p2, %r1, 64;\n@%p2 bra LOW;\n" ZEMU_SETMAXNREG("inc", 232)
                          "bra.uni DONE;\nLOW:\n" ZEMU_SETMAXNREG("inc", 232)),
     ZEMU_WARPGROUP_ROLES(ZEMU_SETMAXNREG("dec", 40), ZEMU_SETMAXNREG("inc", 232)),
     "warpgroup reached different collectives"},
};

ZEMU_CHECK_SUITE(RegisterCheck, kRegisterChecks);

// Every warpgroup's count within the file is enough: 168 x 384 fits, so an .inc to what a block
// of 384 threads starts with needs no .dec.
TEST(EmulatorSemantics, SetmaxnregStartsFromTheLaunchsEvenShare) {
  EXPECT_EQ(zemu::launch_registers(384), 168);
  EXPECT_EQ(zemu::launch_registers(256), 256);
  EXPECT_EQ(zemu::launch_registers(288), 224);
  const Probe_run r = run(ZEMU_WARPGROUP_ROLES("", ZEMU_SETMAXNREG("inc", 168)), 384);
  EXPECT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
}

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

// vote.sync over each half's members with its own mask: .any of "lane is a multiple of 5" holds in
// both halves, .all of "lane is below 20" in the low half only; every member gets the result.
TEST(EmulatorSemantics, VotesAnswerForTheirMemberLanes) {
  const Probe_run r = run(
      "rem.u32 %r20, %r1, 5;\nsetp.eq.u32 %p1, %r20, 0;\nsetp.lt.u32 %p2, %r1, 20;\nsetp.lt.u32 %p3, %r1, 16;\n"
      "selp.b32 %r3, 65535, -65536, %p3;\nvote.sync.any.pred %p4, %p1, %r3;\nvote.sync.all.pred %p5, %p2, %r3;\n"
      "selp.b32 %r4, 1, 0, %p4;\nselp.b32 %r5, 2, 0, %p5;\nor.b32 %r4, %r4, %r5;\n"
      + store_per_thread("%r4"),
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  for (uint32_t lane = 0; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), lane < 16 ? 3u : 1u) << lane;
}

// vote.sync.ballot over each half's members with its own mask: bit l of "lane is a multiple of 3"
// among the half's lanes only.
TEST(EmulatorSemantics, BallotsSetTheBitsOfTheirMemberLanes) {
  const Probe_run r = run(
      "rem.u32 %r20, %r1, 3;\nsetp.eq.u32 %p1, %r20, 0;\nsetp.lt.u32 %p3, %r1, 16;\n"
      "selp.b32 %r3, 65535, -65536, %p3;\nvote.sync.ballot.b32 %r4, %p1, %r3;\n" + store_per_thread("%r4"),
      32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  uint32_t multiples = 0;
  for (uint32_t lane = 0; lane < 32; lane += 3) multiples |= 1u << lane;
  for (uint32_t lane = 0; lane < 32; ++lane)
    EXPECT_EQ(stored_word(r, lane), multiples & (lane < 16 ? 0x0000ffffu : 0xffff0000u)) << lane;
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
