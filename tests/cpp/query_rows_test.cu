// Where the kernels find a request's query rows, run on the host from the source they run.
#include <gtest/gtest.h>

#include <vector>

#include "zarn_mla/query_rows.h"

namespace {

struct Range_case {
  const char* name;
  std::vector<int> cu_seqlens_q;
  int num_tokens, seqlen_q, group;
  std::vector<zarn::Request_rows> want;  // per request
};

void PrintTo(const Range_case& c, std::ostream* os) { *os << c.name; }

class RequestRows : public ::testing::TestWithParam<Range_case> {};

TEST_P(RequestRows, CutToTheTokensAndTheScratchRows) {
  const Range_case& c = GetParam();
  for (size_t b = 0; b < c.want.size(); ++b) {
    const zarn::Request_rows got = zarn::request_rows(c.cu_seqlens_q.data(), c.num_tokens, static_cast<int>(b),
                                                      c.seqlen_q, c.group);
    EXPECT_EQ(got.first_token, c.want[b].first_token) << "request " << b;
    EXPECT_EQ(got.rows, c.want[b].rows) << "request " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FlatTokens, RequestRows,
    ::testing::Values(
        Range_case{"mixed_lengths_with_padding", {2, 3, 7, 7, 9}, 10, 4 * 16, 16, {{2, 16}, {3, 64}, {7, 0}, {7, 32}}},
        Range_case{"a_range_past_the_tokens", {0, 3, 12}, 8, 9 * 3, 3, {{0, 9}, {3, 15}}},
        Range_case{"a_range_before_the_first_token", {-4, 2}, 8, 8, 1, {{0, 2}}},
        Range_case{"a_range_that_runs_backwards", {5, 3, 6}, 8, 8, 1, {{5, 0}, {3, 3}}},
        Range_case{"more_rows_than_the_scratch_holds", {0, 5}, 5, 4 * 128, 128, {{0, 4 * 128}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestRows, EqualLengthsHaveTheCallsRows) {
  const zarn::Request_rows r = zarn::request_rows(nullptr, 3, 7, 3 * 64, 64);
  EXPECT_EQ(r.first_token, 0);
  EXPECT_EQ(r.rows, 3 * 64);
}

TEST(RowTokenHead, EveryRowOfGroupsOfAnySize) {
  for (int group : {1, 3, 16, 48, 100, 128}) {
    const cutlass::FastDivmod divmod(group);
    for (int kv_head : {0, 2})
      for (int row = 0; row < 40 * group; row += group > 16 ? 7 : 1) {
        const zarn::Token_head at = zarn::row_token_head(5, kv_head, row, divmod);
        ASSERT_EQ(at.token, 5 + row / group) << "group " << group << " row " << row;
        ASSERT_EQ(at.head, kv_head * group + row % group) << "group " << group << " row " << row;
      }
  }
}

TEST(HeavyRequest, MoreQueryTilesThanOneTokensRows) {
  EXPECT_FALSE(zarn::is_heavy_request(0, 128));
  EXPECT_FALSE(zarn::is_heavy_request(128, 128));     // one token of 128 heads: its 2 tiles
  EXPECT_TRUE(zarn::is_heavy_request(2 * 128, 128));  // 4 tiles
  EXPECT_FALSE(zarn::is_heavy_request(4 * 16, 16));   // 4 tokens of 16 heads fill one tile
  EXPECT_TRUE(zarn::is_heavy_request(5 * 16, 16));
  EXPECT_TRUE(zarn::is_heavy_request(2 * 100, 100));  // 200 rows: 4 tiles; one token's 100 rows take 2
  EXPECT_FALSE(zarn::is_heavy_request(100, 100));
}

}  // namespace
