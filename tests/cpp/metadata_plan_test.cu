// The planner's partition walk, run on the host from the source the kernel runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "host_plan.h"

namespace {

using Plan = zarn_test::Host_plan;

Plan plan(const std::vector<int>& seqlens, int num_partitions) { return zarn_test::plan_on_host(seqlens, num_partitions); }

std::vector<int> words(const zarn::Metadata_row& r) {
  return {r.start_idx, r.start_token, r.last_idx, r.end_token, r.start_split_idx};
}

using Rows = std::vector<std::vector<int>>;

Rows all_words(const Plan& p) {
  Rows out;
  for (const auto& r : p.rows) out.push_back(words(r));
  return out;
}

void expect_complete(const Plan& p, int batch) {
  EXPECT_EQ(p.end.now_idx, batch);
  EXPECT_EQ(p.end.now_block, 0);
  EXPECT_EQ(p.end.now_n_split_idx, 0);
}

struct Worked_case {
  const char* name;
  std::vector<int> seqlens;
  int num_partitions;
  Rows rows;
  std::vector<int> num_splits;
};

void PrintTo(const Worked_case& c, std::ostream* os) { *os << c.name; }

class PlanWorkedCase : public ::testing::TestWithParam<Worked_case> {};

TEST_P(PlanWorkedCase, GivesTheExpectedRowsAndSplits) {
  const Worked_case& c = GetParam();
  const Plan p = plan(c.seqlens, c.num_partitions);
  EXPECT_EQ(all_words(p), c.rows);
  EXPECT_EQ(p.num_splits, c.num_splits);
  expect_complete(p, static_cast<int>(c.seqlens.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Walk, PlanWorkedCase,
    ::testing::Values(
        // One sequence of 1000 tokens over 4 partitions: cost 21, budget 11, three pieces, one idle row.
        Worked_case{"long_sequence_three_pieces", {1000}, 4,
                    {{0, 0, 0, 384, 0}, {0, 384, 0, 768, 1}, {0, 768, 0, 1000, 2}, {1, 0, 0, 1000, 0}}, {0, 3}},
        // An empty sequence still costs the overhead and owns one slot; it ends its row at token 0.
        Worked_case{"empty_last_sequence", {100, 0}, 2, {{0, 0, 0, 100, 0}, {1, 0, 1, 0, 0}}, {0, 1, 2}},
        Worked_case{"only_an_empty_sequence", {0}, 1, {{0, 0, 0, 0, 0}}, {0, 1}},
        // Budget 17 equals the finish cost 12 + 5 of sequence 0: it is finished, not split; the
        // 0 blocks left are at most the overhead, so sequence 1 goes to the next row whole.
        Worked_case{"tie_finishes_the_sequence", {768, 128}, 2, {{0, 0, 0, 768, 0}, {1, 0, 1, 128, 0}}, {0, 1, 2}},
        // Budget 19: sequence 0 costs 6, leaving 13; finishing sequence 1 would cost 15, so the
        // row takes 13 - 5 = 8 of its blocks and the next row finishes it as piece 1.
        Worked_case{"split_after_a_whole_sequence", {64, 640, 64}, 2,
                    {{0, 0, 1, 512, 0}, {1, 512, 2, 64, 1}}, {0, 1, 3, 4}},
        // Budget 11: sequence 0 costs 6 and leaves 5, not more than the overhead, so the row ends
        // at the end of sequence 0 and sequence 1 starts whole in the next row.
        Worked_case{"budget_left_at_the_overhead", {64, 64}, 2, {{0, 0, 0, 64, 0}, {1, 0, 1, 64, 0}}, {0, 1, 2}},
        // More partitions than work: every later row is the empty row past the batch.
        Worked_case{"more_partitions_than_work", {10}, 4,
                    {{0, 0, 0, 10, 0}, {1, 0, 0, 10, 0}, {1, 0, 0, 10, 0}, {1, 0, 0, 10, 0}}, {0, 1}}),
    [](const ::testing::TestParamInfo<Worked_case>& info) { return std::string(info.param.name); });

TEST(Walk, LongSequenceSplitKWays) {
  const int length = 100000;  // 1563 blocks
  const int k = 8;
  const Plan p = plan({length}, k);
  ASSERT_EQ(p.num_splits, (std::vector<int>{0, k}));
  int expected_start = 0;
  for (int r = 0; r < k; ++r) {
    const auto& row = p.rows[r];
    EXPECT_EQ(row.start_idx, 0);
    EXPECT_EQ(row.last_idx, 0);
    EXPECT_EQ(row.start_split_idx, r);
    EXPECT_EQ(row.start_token, expected_start);
    EXPECT_EQ(row.start_token % kKvBlockSize, 0);
    if (r + 1 < k) {
      EXPECT_EQ(row.end_token % kKvBlockSize, 0);
    } else {
      EXPECT_EQ(row.end_token, length);
    }
    expected_start = row.end_token;
  }
  expect_complete(p, 1);
}

// Checks every invariant the attention and combine kernels rely on; `in_walk` as plan_on_host
// takes it: the sequences outside the walk hold no block of it.
void check_plan(const std::vector<int>& seqlens, int num_partitions, const Plan& p, const std::vector<bool>& in_walk = {}) {
  const int batch = static_cast<int>(seqlens.size());
  SCOPED_TRACE(::testing::Message() << "batch " << batch << ", partitions " << num_partitions);
  expect_complete(p, batch);

  ASSERT_EQ(p.num_splits[0], 0);
  for (int i = 0; i < batch; ++i) ASSERT_GT(p.num_splits[i + 1], p.num_splits[i]) << "sequence " << i;
  ASSERT_LT(p.num_splits[batch], batch + num_partitions);

  std::vector<std::vector<int>> block_owners(batch);
  const auto walked = [&](int i) { return in_walk.empty() || in_walk[i]; };
  for (int i = 0; i < batch; ++i) block_owners[i].assign(zarn::kv_block_count(seqlens[i], kKvBlockSize), 0);
  std::vector<int> pieces(batch, 0);
  int next_idx = 0, next_token = 0, pieces_in_rows = 0;
  for (int r = 0; r < num_partitions; ++r) {
    const auto& row = p.rows[r];
    SCOPED_TRACE(::testing::Message() << "row " << r);
    if (row.start_idx >= batch || row.start_idx > row.last_idx) {
      ASSERT_EQ(next_idx, batch) << "an empty row before all work is assigned";
      continue;
    }
    // Rows walk the batch in order: each starts where the previous one stopped.
    ASSERT_EQ(row.start_idx, next_idx);
    ASSERT_EQ(row.start_token, next_token);
    ASSERT_EQ(row.start_token % kKvBlockSize, 0);
    ASSERT_EQ(row.start_split_idx, pieces[row.start_idx]);
    int cost = 0;
    for (int i = row.start_idx; i <= row.last_idx; ++i) {
      const int begin = i == row.start_idx ? row.start_token : 0;
      const int end = i == row.last_idx ? row.end_token : seqlens[i];
      ASSERT_LE(begin, end);
      ASSERT_LE(end, seqlens[i]);
      if (end < seqlens[i]) ASSERT_EQ(end % kKvBlockSize, 0);
      const int first_block = begin / kKvBlockSize;
      const int end_block = zarn::kv_block_count(end, kKvBlockSize);
      for (int b = first_block; b < end_block; ++b) ++block_owners[i][b];
      if (walked(i)) cost += end_block - first_block + kSplitOverheadBlocks;
      if (i != row.start_idx) ASSERT_EQ(pieces[i], 0);
      ++pieces[i];
      ++pieces_in_rows;
    }
    ASSERT_LE(cost, p.budget);
    const bool finished = row.end_token == seqlens[row.last_idx];
    next_idx = finished ? row.last_idx + 1 : row.last_idx;
    next_token = finished ? 0 : row.end_token;
  }
  ASSERT_EQ(next_idx, batch);
  ASSERT_EQ(p.num_splits[batch], pieces_in_rows);
  for (int i = 0; i < batch; ++i) {
    ASSERT_EQ(p.num_splits[i + 1] - p.num_splits[i], pieces[i]) << "sequence " << i;
    if (!walked(i)) {
      ASSERT_EQ(pieces[i], 1) << "sequence " << i << " is passed in one empty piece";
      continue;
    }
    for (size_t b = 0; b < block_owners[i].size(); ++b)
      ASSERT_EQ(block_owners[i][b], 1) << "sequence " << i << " block " << b;
  }
}

TEST(Walk, RandomBatchesKeepEveryInvariant) {
  std::mt19937 rng(20261220);
  std::uniform_int_distribution<int> batch_dist(1, MaxBatchSize - 1);
  std::uniform_int_distribution<int> partitions_dist(1, kLargestSplitCount);
  for (int trial = 0; trial < 300; ++trial) {
    // Mix short-batch and long-batch shapes, and lengths clustered small or spread up to 100000.
    const int batch = trial % 3 == 0 ? std::uniform_int_distribution<int>(1, 8)(rng) : batch_dist(rng);
    const int max_len = trial % 4 == 0 ? 200 : 100000;
    std::uniform_int_distribution<int> len_dist(0, max_len);
    std::vector<int> seqlens(batch);
    for (auto& s : seqlens) s = trial % 5 == 0 && rng() % 3 == 0 ? 0 : len_dist(rng);
    const int partitions = partitions_dist(rng);
    const Plan p = plan(seqlens, partitions);
    check_plan(seqlens, partitions, p);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A section's walk (the light or the heavy requests of mixed query lengths) passes the other
// section's sequences at no cost: it still hands out every block of its own once, within budget.
TEST(Walk, SectionWalksKeepEveryInvariant) {
  std::mt19937 rng(20270103);
  for (int trial = 0; trial < 300; ++trial) {
    const int batch = trial % 3 == 0 ? std::uniform_int_distribution<int>(1, 8)(rng)
                                     : std::uniform_int_distribution<int>(1, MaxBatchSize - 1)(rng);
    std::uniform_int_distribution<int> len_dist(0, trial % 4 == 0 ? 200 : 20000);
    const int share = std::uniform_int_distribution<int>(0, 4)(rng);  // of 4: sequences in the walk
    std::vector<int> seqlens(batch);
    std::vector<bool> in_walk(batch);
    for (int i = 0; i < batch; ++i) seqlens[i] = len_dist(rng), in_walk[i] = static_cast<int>(rng() % 4) < share;
    const int partitions = std::uniform_int_distribution<int>(1, kLargestSplitCount)(rng);
    const Plan p = zarn_test::plan_on_host(seqlens, partitions, in_walk);
    check_plan(seqlens, partitions, p, in_walk);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A sparse step's walk over Fixed_lengths (no lengths array: any number of tokens) gives the walk
// over the array of those equal lengths, row for row and piece for piece, and keeps every invariant;
// its rows' fingerprints are the array's.
TEST(Walk, FixedLengthsWalkAsTheirArray) {
  std::mt19937 rng(20270104);
  for (int trial = 0; trial < 200; ++trial) {
    const int tokens = trial % 3 == 0 ? std::uniform_int_distribution<int>(1, 8)(rng)
                                      : std::uniform_int_distribution<int>(1, 9000)(rng);
    const int topk = std::uniform_int_distribution<int>(1, trial % 2 ? 130 : 4096)(rng);
    const int partitions = std::uniform_int_distribution<int>(1, kLargestSplitCount)(rng);
    const std::vector<int> lengths(tokens, topk);
    const zarn_test::Host_plan expected = zarn_test::plan_on_host(lengths, partitions);
    const int cost = tokens * (zarn::kv_block_count(topk, kKvBlockSize) + kSplitOverheadBlocks);
    std::vector<zarn::Metadata_row> rows(partitions);
    std::vector<int> num_splits(tokens + 1, -1);
    const zarn::Walk_state end = zarn::plan_partitions(
        zarn::Fixed_lengths{topk}, tokens, kKvBlockSize, kSplitOverheadBlocks, partitions, cost, num_splits.data(),
        [&](int r, const zarn::Metadata_row& row) { rows.at(r) = row; });
    ASSERT_EQ(num_splits, expected.num_splits) << "trial " << trial;
    for (int r = 0; r < partitions; ++r) {
      const zarn::Metadata_row &a = rows[r], &b = expected.rows[r];
      ASSERT_TRUE(a.start_idx == b.start_idx && a.start_token == b.start_token && a.last_idx == b.last_idx &&
                  a.end_token == b.end_token && a.start_split_idx == b.start_split_idx)
          << "trial " << trial << " row " << r;
      const int last = std::min(a.last_idx, tokens - 1);
      ASSERT_EQ(zarn::lengths_fingerprint(zarn::Fixed_lengths{topk}, nullptr, nullptr, a.start_idx, last),
                zarn::lengths_fingerprint(lengths.data(), nullptr, nullptr, a.start_idx, last));
    }
    ASSERT_TRUE(end.now_idx == tokens && end.now_block == 0 && end.now_n_split_idx == 0) << "trial " << trial;
    check_plan(lengths, partitions, expected);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
