// The sizes, flags and scales of the attention record and the planner's partition count, for
// every caller that fills a record or plans a step: the operator entries and the emulator's front end.
#pragma once

#include <cstdint>

#include "zarn_mla_params.h"

// Thread blocks of the attention grid per partition and KV head: one per 64-row query tile. The
// count is taken on the low 32 bits, the width the partition formula works in.
inline int query_tiles(int64_t rows_per_kv_head) {
  return (static_cast<int>(rows_per_kv_head) + kQueryTileRows - 1) / kQueryTileRows;
}

// Partitions of a step: as many groups of (query tiles x KV heads) thread blocks as the
// multiprocessors hold once.
inline int planner_partitions(int64_t num_sm, int64_t num_heads_k, int64_t rows_per_kv_head) {
  return static_cast<int>(num_sm / num_heads_k / query_tiles(rows_per_kv_head));
}

inline void set_attention_shape(Zarn_fwd_mla_params& params, int batch_size, int seqlen_q, int head_size,
                                int head_size_v, int num_heads, int group_size, bool is_causal, double softmax_scale,
                                int page_block_size, int num_partitions) {
  constexpr double kLog2e = 1.4426950408889634;
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = head_size_v;
  params.num_heads = num_heads;
  params.head_ratio = 1;
  params.group_size = group_size;
  params.is_causal = is_causal;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.page_block_size = page_block_size;
  params.num_partitions = num_partitions;
}
