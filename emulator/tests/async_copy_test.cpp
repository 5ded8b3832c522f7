// Asynchronous copies: pending destinations and the zero fill past the source size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

const Check_case kAsyncCopyChecks[] = {
    {"cp_async_destination_read_before_wait", 32,
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\ncp.async.cg.shared.global [%r21], [%rd1], 16;\n"
     "cp.async.commit_group;\nld.shared.u32 %r3, [%r21];\ncp.async.wait_all;\n",
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\ncp.async.cg.shared.global [%r21], [%rd1], 16;\n"
     "cp.async.commit_group;\ncp.async.wait_all;\nld.shared.u32 %r3, [%r21];\n",
     "shared memory accessed while a cp.async to it is pending"},
    // wait_group 1 completes every group but the newest: the older group's bytes may be read,
    // the newer group's may not.
    {"cp_async_newest_group_read_after_wait_group_1", 32,
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\nadd.s32 %r22, %r21, 512;\n"
     "cp.async.cg.shared.global [%r21], [%rd1], 16;\ncp.async.commit_group;\n"
     "cp.async.cg.shared.global [%r22], [%rd1], 16;\ncp.async.commit_group;\n"
     "cp.async.wait_group 1;\nld.shared.u32 %r3, [%r22];\ncp.async.wait_all;\n",
     "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\nadd.s32 %r22, %r21, 512;\n"
     "cp.async.cg.shared.global [%r21], [%rd1], 16;\ncp.async.commit_group;\n"
     "cp.async.cg.shared.global [%r22], [%rd1], 16;\ncp.async.commit_group;\n"
     "cp.async.wait_group 1;\nld.shared.u32 %r3, [%r21];\ncp.async.wait_all;\n",
     "shared memory accessed while a cp.async to it is pending"},
};

ZEMU_CHECK_SUITE(AsyncCopyCheck, kAsyncCopyChecks);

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

}  // namespace
