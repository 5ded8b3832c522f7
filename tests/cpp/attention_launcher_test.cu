// The attention launcher's fatal reports for native callers that bypass the operator entry. Each
// check comes before any launch, so the process ends before it touches the CUDA runtime.
#include <gtest/gtest.h>

#include <string>

#include <cutlass/numeric_types.h>

#include "source_lines.h"
#include "zarn_mla/zarn_mla_params.h"

namespace {

// A record that passes every check: one sequence of one row, K and V in one buffer.
Zarn_fwd_mla_params valid_params() {
  static char cache[64];
  Zarn_fwd_mla_params params{};
  params.batch_size = 1;
  params.seqlen_q = 1;
  params.d = kHeadSizeQK;
  params.d_v = kHeadSizeV;
  params.num_heads = 1;
  params.head_ratio = 1;
  params.group_size = 1;
  params.k_ptr = cache;
  params.v_ptr = cache;
  params.page_block_size = kKvBlockSize;
  params.num_partitions = 1;
  return params;
}

struct Fatal_case {
  const char* name;
  void (*break_params)(Zarn_fwd_mla_params&);
  const char* condition;
};

void PrintTo(const Fatal_case& c, std::ostream* os) { *os << c.name; }

class AttentionLauncherDeathTest : public ::testing::TestWithParam<Fatal_case> {};

TEST_P(AttentionLauncherDeathTest, EndsTheProcessWithTheAssertionLine) {
  const Fatal_case& c = GetParam();
  Zarn_fwd_mla_params params = valid_params();
  c.break_params(params);
  const std::string file = "zarn_mla/zarn_fwd_mla_kernel.h";
  const int line = zarn_test::line_of(file, std::string("ZARN_ASSERT(") + c.condition + ");");
  const std::string expected = "Assertion failed (" + file + ":" + std::to_string(line) + "): " + c.condition + "\n";
  const std::string pattern = zarn_test::exactly(expected);
  EXPECT_EXIT((run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, nullptr)), ::testing::ExitedWithCode(1), pattern);
  EXPECT_EXIT((run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, nullptr)), ::testing::ExitedWithCode(1), pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, AttentionLauncherDeathTest,
    ::testing::Values(
        Fatal_case{"value_width_576", [](Zarn_fwd_mla_params& p) { p.d_v = 576; }, "params.d_v == 512"},
        Fatal_case{"value_width_256", [](Zarn_fwd_mla_params& p) { p.d_v = 256; }, "params.d_v == 512"},
        Fatal_case{"separate_value_buffer",
                   [](Zarn_fwd_mla_params& p) { p.v_ptr = static_cast<char*>(p.k_ptr) + 16; },
                   "params.k_ptr == params.v_ptr"},
        Fatal_case{"pages_of_48", [](Zarn_fwd_mla_params& p) { p.page_block_size = 48; },
                   "zarn::page_size_log2(params.page_block_size) >= 0"},
        Fatal_case{"pages_of_512", [](Zarn_fwd_mla_params& p) { p.page_block_size = 512; },
                   "zarn::page_size_log2(params.page_block_size) >= 0"}),
    [](const ::testing::TestParamInfo<Fatal_case>& info) { return std::string(info.param.name); });

}  // namespace
