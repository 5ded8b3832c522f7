// The planner's walk over a whole batch on the host: the total cost as the kernel's parallel phase
// computes it, then the kernel's own walk.
#pragma once

#include <algorithm>
#include <vector>

#include "zarn_mla/metadata_plan.h"

namespace zarn_test {

struct Host_plan {
  std::vector<zarn::Metadata_row> rows;
  std::vector<int> num_splits;
  zarn::Walk_state end;
  int budget;
};

// `weights`: each sequence's (the passes its query tiles take); empty for the unit weight of equal
// query rows.
inline Host_plan plan_on_host(const std::vector<int>& seqlens, int num_partitions, const std::vector<int>& weights = {}) {
  const int batch = static_cast<int>(seqlens.size());
  const auto weight_of = [&](int i) { return weights.empty() ? 1 : weights[i]; };
  int total_cost = 0, max_weight = 1;
  for (int i = 0; i < batch; ++i) {
    total_cost += weight_of(i) * (zarn::kv_block_count(seqlens[i], kKvBlockSize) + kSplitOverheadBlocks);
    max_weight = std::max(max_weight, weight_of(i));
  }
  Host_plan p;
  p.rows.resize(num_partitions);
  p.num_splits.assign(batch + 1, -1);
  p.budget = zarn::partition_budget(total_cost, num_partitions, kSplitOverheadBlocks, max_weight);
  p.end = zarn::plan_partitions(seqlens.data(), batch, kKvBlockSize, kSplitOverheadBlocks, num_partitions,
                                total_cost, p.num_splits.data(),
                                [&](int r, const zarn::Metadata_row& row) { p.rows.at(r) = row; }, weight_of,
                                max_weight);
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
