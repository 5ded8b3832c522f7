// What each warp does, as the trace recorder builds it from the execution observer: lanes that
// issue together, guarded-off lanes, shared-memory wavefronts, global lines and their allocation,
// cp.async and barrier details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traced_probe.h"

namespace {

using namespace zemu_test;
using zemu::timing::Instruction_class;
using zemu::timing::Warp_instruction;

// Two warps: a contiguous global load, a shared store of words 8 bytes apart, the same store
// guarded to lanes 0..15, a cp.async of 16 bytes per lane from one source, its wait, a barrier.
const char* const kBody =
    "mul.wide.u32 %rd20, %r1, 4;\nadd.s64 %rd21, %rd1, %rd20;\nld.global.u32 %r3, [%rd21];\n"
    "shl.b32 %r4, %r1, 3;\nadd.s32 %r5, %r2, %r4;\nst.shared.u32 [%r5], %r3;\n"
    "and.b32 %r6, %r1, 31;\nsetp.lt.u32 %p1, %r6, 16;\n@%p1 st.shared.u32 [%r5+4], %r3;\n"
    "shl.b32 %r7, %r1, 4;\nadd.s32 %r8, %r2, %r7;\nadd.s32 %r8, %r8, 2048;\n"
    "cp.async.cg.shared.global [%r8], [%rd2], 16;\ncp.async.commit_group;\ncp.async.wait_group 0;\n"
    "bar.sync 1, 64;\n";

const Warp_instruction& find(const std::vector<Warp_instruction>& warp, Instruction_class kind, int nth = 0) {
  for (const Warp_instruction& w : warp)
    if (w.kind == kind && nth-- == 0) return w;
  throw std::runtime_error(std::string("no ") + zemu::timing::class_name(kind));
}

TEST(WarpTrace, RecordsWhatEachWarpDoes) {
  const Traced_run r = traced(kBody, 64);
  ASSERT_TRUE(r.run.report.errors.empty()) << r.run.report.errors[0];
  const std::vector<zemu::timing::Block_trace>& traces = r.traces;
  ASSERT_EQ(traces.size(), 1u);
  ASSERT_EQ(traces[0].warps.size(), 2u);
  EXPECT_EQ(traces[0].kernel, "probe");
  for (int warp = 0; warp < 2; ++warp) {
    const std::vector<Warp_instruction>& w = traces[0].warps[warp];
    const Warp_instruction& load = find(w, Instruction_class::GlobalLoad);
    EXPECT_EQ(load.active_lanes, 0xffffffffu);
    ASSERT_EQ(load.global_lines.size(), 1u);  // 32 words of one 128-byte line
    EXPECT_EQ(load.global_lines[0].second, "buffer");
    EXPECT_EQ(load.destinations.size(), 1u);
    EXPECT_EQ(load.sources.size(), 1u);
    const Warp_instruction& strided = find(w, Instruction_class::SharedStore);
    EXPECT_EQ(strided.shared_wavefronts, 2u);  // words 2 apart: two per bank
    const Warp_instruction& guarded = find(w, Instruction_class::SharedStore, 1);
    EXPECT_EQ(guarded.active_lanes, 0x0000ffffu);
    EXPECT_EQ(guarded.guarded_off, 0xffff0000u);
    const Warp_instruction& copy = find(w, Instruction_class::AsyncCopy);
    EXPECT_EQ(copy.shared_wavefronts, 4u);  // 512 contiguous bytes in phases of 8 lanes
    ASSERT_EQ(copy.global_lines.size(), 1u);
    EXPECT_EQ(copy.global_lines[0].second, "other");
    EXPECT_EQ(find(w, Instruction_class::AsyncWait).pending_groups, 0);
    const Warp_instruction& barrier = find(w, Instruction_class::Barrier);
    EXPECT_EQ(barrier.barrier_id, 1);
    EXPECT_EQ(barrier.barrier_threads, 64);
    EXPECT_FALSE(barrier.barrier_arrive);
  }
  EXPECT_EQ(traces[0].warps[0].size(), traces[0].warps[1].size());
}

TEST(WarpTrace, RecordsOnlyTheBlocksItIsAskedFor) {
  const Traced_run r = traced(kBody, 64, {5});
  ASSERT_TRUE(r.run.report.errors.empty()) << r.run.report.errors[0];
  EXPECT_TRUE(r.traces.empty());
}

}  // namespace
