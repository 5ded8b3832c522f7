// The planner's and the attention's records and the planner's partition count, computed in one
// place for every caller that fills a record or plans a step: the operator entries and the
// emulator's front end.
#pragma once

#include <cstdint>

#include "metadata_plan.h"
#include "query_rows.h"
#include "softmax_math.h"
#include "zarn_mla_params.h"

// Partitions of a step: as many groups of (query tiles x KV heads) thread blocks as the
// multiprocessors hold once; `rows` are a request's (the rows of one query token where the query
// lengths are per request).
inline int planner_partitions(int64_t num_sm, int64_t num_heads_k, int64_t rows) {
  return static_cast<int>(num_sm / num_heads_k / zarn::query_tiles(rows));
}

// The sections of a schedule with per-request query lengths: the light requests' partitions and
// the heavy ones' (0 where no request can be heavy). A schedule of equal lengths, max_query_len
// each, is one section.
struct Schedule_sections {
  int light;
  int heavy;
  int rows() const { return light + heavy; }
};

inline Schedule_sections schedule_sections(int64_t num_sm, int64_t num_heads_k, int64_t group_size,
                                           int64_t max_query_len, bool per_request_lengths = true) {
  const int64_t longest = max_query_len * group_size;
  if (!per_request_lengths) return {planner_partitions(num_sm, num_heads_k, longest), 0};
  return {planner_partitions(num_sm, num_heads_k, group_size),
          zarn::is_heavy_request(longest, static_cast<int>(group_size)) ? planner_partitions(num_sm, num_heads_k, longest)
                                                                        : 0};
}

// The planner's record for a step of batch_size lengths cut into num_partitions rows (and
// heavy_partitions after them). head_layout: the functional plan's head_layout_word, 0 for the
// registered entry; query_lens: per-request query lengths (null where all are equal), at most
// max_query_len, group_size rows each.
inline Mla_metadata_params planner_params(int* seqlens_k, int* tile_scheduler_metadata, int* num_splits, int batch_size,
                                          int num_partitions, int head_layout, const int* query_lens = nullptr,
                                          int group_size = 1, int max_query_len = 0, int heavy_partitions = 0) {
  Mla_metadata_params p{};
  p.seqlens_k_ptr = seqlens_k;
  p.tile_scheduler_metadata_ptr = tile_scheduler_metadata;
  p.num_splits_ptr = num_splits;
  p.batch_size = batch_size;
  p.kv_block_size = kKvBlockSize;
  p.split_overhead_blocks = kSplitOverheadBlocks;
  p.num_partitions = num_partitions;
  p.head_layout = head_layout;
  p.query_lens_ptr = query_lens;
  p.group_size = group_size;
  p.max_query_len = max_query_len;
  p.heavy_partitions = heavy_partitions;
  return p;
}

// A sparse call's part of the attention record: each request one query token of num_heads_q rows,
// which attends to the topk cache slots of its block-table row, of a cache of num_slots rows
// (packed_rows: packed FP8 rows), checked against a sparse schedule's head layout.
inline void set_sparse_call(Zarn_fwd_mla_params& p, int topk, int num_slots, bool packed_rows, int num_heads_q) {
  p.sparse_topk = topk;
  p.num_slots = num_slots;
  p.packed_kv_cache = packed_rows;
  p.head_layout = zarn::sparse_layout_word(num_heads_q);
}

// The planner's record for a sparse step: num_tokens query tokens of topk cache slots each, of
// num_heads_q rows (the head layout set_sparse_call gives the calls).
inline Mla_metadata_params sparse_planner_params(int* tile_scheduler_metadata, int* num_splits, int num_tokens, int topk,
                                                 int num_partitions, int num_heads_q) {
  Mla_metadata_params p = planner_params(nullptr, tile_scheduler_metadata, num_splits, num_tokens, num_partitions,
                                         zarn::sparse_layout_word(num_heads_q));
  p.fixed_seqlen_k = topk;
  return p;
}

// The split-KV scratch of a call: a float32 log-sum-exp and a float32 output row for every query
// row of every slot (a sequence's, or a piece's of a split one: batch + partitions slots), the
// log-sum-exps first, padded to the 16 bytes the output rows' vectors need.
struct Scratch_layout {
  int64_t lse_floats;     // from the start
  int64_t output_floats;  // from lse_floats on
  int64_t bytes() const { return 4 * (lse_floats + output_floats); }
};

inline Scratch_layout scratch_layout(int64_t batch_size, int64_t num_partitions, int64_t num_heads_k, int64_t seqlen_q) {
  const int64_t rows = (batch_size + num_partitions) * num_heads_k * seqlen_q;
  return {(rows + 3) / 4 * 4, rows * kHeadSizeV};
}

// Sizes of one attention call: seqlen_q is the most query rows (tokens x group_size) of a request.
struct Attention_shape {
  int batch_size;
  int seqlen_q;
  int head_size;
  int head_size_v;
  int num_heads;
  int group_size;
  bool is_causal;
  double softmax_scale;
  int page_block_size;
  int num_partitions;
  int light_partitions;
};

// Element strides of a tensor's request (or page; 0 for flat tokens), token (or row of a page)
// and head dimensions.
struct Row_strides {
  int64_t batch;
  int64_t row;
  int64_t head;
};

// Device addresses of one attention call's tensors.
struct Attention_buffers {
  void* q;
  Row_strides q_strides;
  void* k;
  Row_strides k_strides;
  void* v;
  Row_strides v_strides;
  void* out;
  Row_strides out_strides;
  float* lse;
  Row_strides lse_strides;
  // The query's channels from 512 on: q's own, 512 elements on, unless the query is a pair.
  void* q_pe;
  Row_strides q_pe_strides;
  // Flat tokens: the requests' token ranges [num_tokens]; null for a query of equal lengths.
  const int* cu_seqlens_q;
  int num_tokens;
  int* seqlens_k;
  int* block_table;
  int64_t block_table_batch_stride;
  int* tile_scheduler_metadata;
  int* num_splits;
  float* lse_accum;
  float* o_accum;
};

inline Zarn_fwd_mla_params attention_params(const Attention_shape& s, const Attention_buffers& b) {
  Zarn_fwd_mla_params p{};
  p.batch_size = s.batch_size;
  p.seqlen_q = s.seqlen_q;
  p.d = s.head_size;
  p.d_v = s.head_size_v;
  p.num_heads = s.num_heads;
  p.head_ratio = 1;
  p.group_size = s.group_size;
  p.group_divmod = cutlass::FastDivmod(s.group_size);
  p.is_causal = s.is_causal;
  p.softmax_scale = static_cast<float>(s.softmax_scale);
  p.softmax_scale_log2 = zarn::softmax_scale_log2(s.softmax_scale);
  p.seqlens_k_ptr = b.seqlens_k;
  p.q_ptr = b.q;
  p.k_ptr = b.k;
  p.v_ptr = b.v;
  p.o_ptr = b.out;
  p.lse_ptr = b.lse;
  p.q_batch_stride = b.q_strides.batch;
  p.k_batch_stride = b.k_strides.batch;
  p.v_batch_stride = b.v_strides.batch;
  p.o_batch_stride = b.out_strides.batch;
  p.q_token_stride = b.q_strides.row;
  p.k_row_stride = b.k_strides.row;
  p.v_row_stride = b.v_strides.row;
  p.o_token_stride = b.out_strides.row;
  p.q_head_stride = b.q_strides.head;
  p.k_head_stride = b.k_strides.head;
  p.v_head_stride = b.v_strides.head;
  p.o_head_stride = b.out_strides.head;
  p.lse_batch_stride = b.lse_strides.batch;
  p.lse_token_stride = b.lse_strides.row;
  p.lse_head_stride = b.lse_strides.head;
  p.q_pe_ptr = b.q_pe;
  p.q_pe_batch_stride = b.q_pe_strides.batch;
  p.q_pe_token_stride = b.q_pe_strides.row;
  p.q_pe_head_stride = b.q_pe_strides.head;
  p.cu_seqlens_q_ptr = b.cu_seqlens_q;
  p.num_tokens = b.num_tokens;
  p.block_table_ptr = b.block_table;
  p.block_table_batch_stride = b.block_table_batch_stride;
  p.page_block_size = s.page_block_size;
  p.tile_scheduler_metadata_ptr = b.tile_scheduler_metadata;
  p.num_partitions = s.num_partitions;
  p.light_partitions = s.light_partitions;
  p.num_splits_ptr = b.num_splits;
  p.lse_accum_ptr = b.lse_accum;
  p.o_accum_ptr = b.o_accum;
  return p;
}
