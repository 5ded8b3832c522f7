// Counters: bank conflicts of a warp request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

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

// Reports name kernels as C++ writes them.
TEST(EmulatorReports, KernelNamesAreDemangled) {
  EXPECT_EQ(zemu::demangled("_Z23get_mla_metadata_kernel19Mla_metadata_params"),
            "get_mla_metadata_kernel(Mla_metadata_params)");
  EXPECT_EQ(zemu::demangled("probe"), "probe");
}

}  // namespace
