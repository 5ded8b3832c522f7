// Barriers and scheduling: what a barrier orders, counted barriers counting warps, exited threads,
// deadlock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

const Check_case kScheduleChecks[] = {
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
    // A counted barrier counts a warp with exited lanes as 32 threads: lanes 16 to 31 exit, and
    // warps 0 and 1 complete a barrier of 64; a barrier of 96 waits for a third warp forever.
    {"counted_barrier_waits_for_warps", 64,
     "setp.ge.u32 %p1, %r1, 16;\nsetp.lt.u32 %p2, %r1, 32;\nand.pred %p3, %p1, %p2;\n@%p3 bra DONE;\nbar.sync 1, 96;\nDONE:\n",
     "setp.ge.u32 %p1, %r1, 16;\nsetp.lt.u32 %p2, %r1, 32;\nand.pred %p3, %p1, %p2;\n@%p3 bra DONE;\nbar.sync 1, 64;\nDONE:\n",
     "deadlock: every remaining thread waits"},
    // Lanes of a warp that arrive and exit do not stand for the lanes that have not arrived: lanes
    // 0..15 of warp 1 arrive and exit, lane 16 stores and lanes 16..31 arrive, warp 0 waits and reads.
    {"counted_barrier_waits_for_the_lanes_still_running", 64,
     "setp.lt.u32 %p1, %r1, 32;\n@%p1 bra CONSUMER;\nsetp.lt.u32 %p2, %r1, 48;\n@%p2 bra EARLY;\n"
     "setp.eq.u32 %p3, %r1, 48;\nmov.u32 %r3, 1;\nbar.arrive 1, 64;\n@%p3 st.shared.u32 [%r2], %r3;\nbra.uni DONE;\n"
     "EARLY:\nbar.arrive 1, 64;\nbra.uni DONE;\nCONSUMER:\nbar.sync 1, 64;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "setp.lt.u32 %p1, %r1, 32;\n@%p1 bra CONSUMER;\nsetp.lt.u32 %p2, %r1, 48;\n@%p2 bra EARLY;\n"
     "setp.eq.u32 %p3, %r1, 48;\nmov.u32 %r3, 1;\n@%p3 st.shared.u32 [%r2], %r3;\nbar.arrive 1, 64;\nbra.uni DONE;\n"
     "EARLY:\nbar.arrive 1, 64;\nbra.uni DONE;\nCONSUMER:\nbar.sync 1, 64;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race: read after an unordered write"},
    {"deadlock", 64,
     "setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 1, 64;\nDONE:\n",
     "bar.sync 1, 64;\n", "deadlock: every remaining thread waits"},
};

ZEMU_CHECK_SUITE(ScheduleCheck, kScheduleChecks);

TEST(EmulatorCheckTest, DeadlockNamesEveryWarpsPosition) {
  const Probe_run r = run("setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 1, 64;\nDONE:\n", 64);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("warp 0: 32 lanes at barrier 1"), std::string::npos) << r.report.errors[0];
  EXPECT_NE(r.report.errors[0].find("warp 1: 32 lanes at exited"), std::string::npos) << r.report.errors[0];
}

// A barrier without a thread count waits for the threads that have not exited: warp 0 waits,
// warp 1 exits instead of arriving.
TEST(EmulatorSemantics, ExitedThreadsDoNotHoldUpTheBlockBarrier) {
  const Probe_run r = run("setp.ge.u32 %p1, %r1, 32;\n@%p1 bra DONE;\nbar.sync 0;\nDONE:\n", 64);
  EXPECT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  EXPECT_EQ(r.report.counters.barrier_waits, 32u);
}

}  // namespace
