// The planner's walk over a whole batch on the host: the total cost as the kernel's parallel phase
// computes it, then the kernel's own walk.
#pragma once

#include <vector>

#include "zarn_mla/metadata_plan.h"

namespace zarn_test {

struct Host_plan {
  std::vector<zarn::Metadata_row> rows;
  std::vector<int> num_splits;
  zarn::Walk_state end;
  int budget;
};

// `in_walk`: whether each sequence is in the walk (a section's); empty for all of them.
inline Host_plan plan_on_host(const std::vector<int>& seqlens, int num_partitions, const std::vector<bool>& in_walk = {}) {
  const int batch = static_cast<int>(seqlens.size());
  const auto walked = [&](int i) { return in_walk.empty() || in_walk[i]; };
  int total_cost = 0;
  for (int i = 0; i < batch; ++i)
    if (walked(i)) total_cost += zarn::kv_block_count(seqlens[i], kKvBlockSize) + kSplitOverheadBlocks;
  Host_plan p;
  p.rows.resize(num_partitions);
  p.num_splits.assign(batch + 1, -1);
  p.budget = zarn::partition_budget(total_cost, num_partitions, kSplitOverheadBlocks);
  p.end = zarn::plan_partitions(seqlens.data(), batch, kKvBlockSize, kSplitOverheadBlocks, num_partitions,
                                total_cost, p.num_splits.data(),
                                [&](int r, const zarn::Metadata_row& row) { p.rows.at(r) = row; }, walked);
  return p;
}

// Rows as the metadata table holds them: 8 words each, the reserved words left at `reserved`.
inline std::vector<int> table_words(const Host_plan& p, int reserved) {
  std::vector<int> table(p.rows.size() * TileSchedulerMetaDataSize, reserved);
  for (size_t r = 0; r < p.rows.size(); ++r) {
    int* w = &table[r * TileSchedulerMetaDataSize];
    w[kStartIdxWord] = p.rows[r].start_idx;
    w[kStartTokenWord] = p.rows[r].start_token;
    w[kLastIdxWord] = p.rows[r].last_idx;
    w[kEndTokenWord] = p.rows[r].end_token;
    w[kStartSplitIdxWord] = p.rows[r].start_split_idx;
  }
  return table;
}

}  // namespace zarn_test
