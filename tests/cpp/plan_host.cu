// The planner's walk as a C function, for the Python reference model of the attention schedule.
#include "zarn_mla/metadata_plan.h"

extern "C" int zarn_plan_host(const int* seqlens_k, int batch_size, int num_partitions, int* table, int* num_splits) {
  int* blocks = new int[batch_size];
  int total_cost = 0;
  for (int i = 0; i < batch_size; ++i) {
    blocks[i] = zarn::kv_block_count(seqlens_k[i], kKvBlockSize);
    total_cost += blocks[i] + kSplitOverheadBlocks;
  }
  const zarn::Walk_state end = zarn::plan_partitions(
      blocks, seqlens_k, batch_size, kKvBlockSize, kSplitOverheadBlocks, num_partitions, total_cost, num_splits,
      [table](int r, const zarn::Metadata_row& row) {
        int* w = table + r * TileSchedulerMetaDataSize;
        w[kStartIdxWord] = row.start_idx;
        w[kStartTokenWord] = row.start_token;
        w[kLastIdxWord] = row.last_idx;
        w[kEndTokenWord] = row.end_token;
        w[kStartSplitIdxWord] = row.start_split_idx;
      });
  delete[] blocks;
  return end.now_idx == batch_size && end.now_block == 0 && end.now_n_split_idx == 0;
}
