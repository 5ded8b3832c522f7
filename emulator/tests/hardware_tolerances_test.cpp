// Device_config::hardware_tolerances: for foreign kernels, the checks of what the ISA leaves
// undefined and the hardware tolerates become warnings of the launch, and the run goes on.
#include <gtest/gtest.h>

#include <string>

#include "probe.h"
#include "wgmma_macros.h"

namespace {

using namespace zemu_test;

struct Tolerated_case {
  const char* name;
  unsigned threads;
  const char* kernel;
  const char* report;  // the check's report, an error by default and a warning when tolerated
};

void PrintTo(const Tolerated_case& c, std::ostream* os) { *os << c.name; }

const Tolerated_case kToleratedCases[] = {
    {"wgmma_without_proxy_fence", 128, FILL_TILE "bar.sync 0;\n" MMA_DESCRIPTORS MMA_ISSUE MMA_WAIT,
     "with no fence.proxy.async ordered before the read"},
    // Every lane runs the shuffle with a mask of lanes 0, 4, 8, ... and lane 0 reads lane 2.
    {"shuffle_outside_its_mask", 32, "mov.u32 %r3, 286331153;\nshfl.sync.bfly.b32 %r4, %r1, 2, 31, %r3;\n",
     "shfl.sync reads a lane outside the member mask"},
    // Lane 1 reads what lane 0 stored, with no warp barrier between.
    {"race_between_lanes_of_a_warp", 32,
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra READ;\nst.shared.u32 [%r2], %r1;\nREAD:\nsetp.ne.s32 %p2, %r1, 1;\n"
     "@%p2 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race: read after an unordered write by thread 0"},
};

class ToleratedCheck : public ::testing::TestWithParam<Tolerated_case> {};

TEST_P(ToleratedCheck, IsAnErrorByDefaultAndAWarningWhenTolerated) {
  const Tolerated_case& c = GetParam();
  const Probe_run strict = run(c.kernel, c.threads);
  ASSERT_EQ(strict.report.errors.size(), 1u);
  EXPECT_NE(strict.report.errors[0].find(c.report), std::string::npos) << strict.report.errors[0];
  EXPECT_TRUE(strict.report.warnings.empty());
  zemu::device().config.hardware_tolerances = true;
  const Probe_run tolerant = run(c.kernel, c.threads);
  zemu::device().config.hardware_tolerances = false;
  EXPECT_TRUE(tolerant.report.errors.empty()) << tolerant.report.errors.at(0);
  ASSERT_EQ(tolerant.report.warnings.size(), 1u);
  EXPECT_NE(tolerant.report.warnings[0].find(c.report), std::string::npos) << tolerant.report.warnings[0];
}

INSTANTIATE_TEST_SUITE_P(Emulator, ToleratedCheck, ::testing::ValuesIn(kToleratedCases),
                         [](const ::testing::TestParamInfo<Tolerated_case>& info) { return std::string(info.param.name); });

}  // namespace
