// Parameter records and constants shared by the operator entries, the planner and the attention
// kernels. Plain records only: they are copied by value into the kernels' parameter space.
#pragma once

#include <cstdint>

#include <cutlass/fast_math.h>

// int32 words per row of the tile-scheduler metadata table.
constexpr int TileSchedulerMetaDataSize = 8;

// Word indices of a metadata row; words 5 to 7 are reserved.
enum Tile_scheduler_word : int {
  kStartIdxWord = 0,
  kStartTokenWord = 1,
  kLastIdxWord = 2,
  kEndTokenWord = 3,
  kStartSplitIdxWord = 4,
};

// Tokens per KV-cache page and per KV block of the planner and the attention kernel.
constexpr int kKvBlockSize = 64;
// Cost, in KV blocks, the planner charges for every piece of a sequence handed to a partition.
constexpr int kSplitOverheadBlocks = 5;
// The planner keeps per-sequence arrays of this many entries in shared memory.
constexpr int MaxBatchSize = 4096;
// Query rows per attention thread block.
constexpr int kQueryTileRows = 64;
// Most folded query rows per KV head: their tile count is computed in 32 bits.
constexpr int kLargestRowCount = 2147483647 - (kQueryTileRows - 1);
// Largest partition count any combine kernel instantiation can merge.
constexpr int kLargestSplitCount = 160;
// Head geometry the attention kernels are built for.
constexpr int kHeadSizeQK = 576;
constexpr int kHeadSizeV = 512;

// Record of the attention and combine kernels. The query heads that share a KV head are its rows:
// row r of a request is its query token r / group_size, query head kv_head x group_size +
// r % group_size (query_rows.h). `seqlen_q` is the most rows a request has, all strides are counts
// of elements. `d`, `head_ratio` (always 1) and the `v_*` strides are kept as the registered
// operator's record lays them out; no kernel reads `d`, `head_ratio` or the `v_*` strides.
struct Zarn_fwd_mla_params {
  int batch_size;
  int seqlen_q;
  int d;
  int d_v;
  int num_heads;
  int head_ratio;
  int group_size;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  float* __restrict__ lse_ptr;

  // q, out and lse by request (0 for flat tokens), token and query head; k and v by page, row in
  // the page and KV head.
  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t v_batch_stride;
  int64_t o_batch_stride;
  int64_t q_token_stride;
  int64_t k_row_stride;
  int64_t v_row_stride;
  int64_t o_token_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t v_head_stride;
  int64_t o_head_stride;
  int64_t lse_batch_stride;
  int64_t lse_token_stride;
  int64_t lse_head_stride;
  // The query's channels from kHeadSizeV on (the rope part), by request, token and head: the
  // same tensor as q_ptr's, kHeadSizeV elements on, for a whole query row; a tensor of its own
  // for a query given as a pair.
  void* __restrict__ q_pe_ptr;
  int64_t q_pe_batch_stride;
  int64_t q_pe_token_stride;
  int64_t q_pe_head_stride;
  // Flat tokens: request b's query tokens are [cu_seqlens_q[b], cu_seqlens_q[b + 1]) of the
  // num_tokens; null: every request has seqlen_q / group_size tokens.
  const int* __restrict__ cu_seqlens_q_ptr;
  int num_tokens;
  // Divides a row by group_size: its query position and its head within the group.
  cutlass::FastDivmod group_divmod;
  // Rows of the schedule's light section (is_heavy_request): the partitions from it on take the
  // heavy requests, with thread blocks for all the query tiles of the longest query; equal to
  // num_partitions where the schedule has one section.
  int light_partitions;

  int* __restrict__ block_table_ptr;
  int64_t block_table_batch_stride;
  int page_block_size;
  // A sparse call (0: a dense one): each request is one query token, which attends to the
  // sparse_topk cache slots of its block_table row (slot = page x page_block_size + row in the
  // page, -1 for none) instead of a sequence; seqlens_k_ptr is null. Slots outside
  // [0, num_slots) are never read and count as none.
  int sparse_topk;
  int num_slots;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_partitions;
  int* __restrict__ num_splits_ptr;

  float* __restrict__ lse_accum_ptr;
  float* __restrict__ o_accum_ptr;

  // An FP8 (e4m3) cache's scale (real = stored x scale), one float on the device; null for a
  // 16-bit cache.
  const float* __restrict__ kv_scale_ptr;
  // A cache of packed FP8 rows (packed_row.h), which carry their own scales; a bf16 query.
  bool packed_kv_cache;
  // The functional call's head layout (head_layout_word), which the schedule's fingerprint must
  // match; 0: the schedule's reserved words are not read (the registered entry).
  int head_layout;
};

// Record of the planning kernel.
struct Mla_metadata_params {
  // Null for a sparse plan, whose batch_size query tokens all cost fixed_seqlen_k keys.
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int kv_block_size;
  int split_overhead_blocks;
  int num_partitions;
  // The functional plan's head layout (head_layout_word), written with the lengths' fingerprint
  // into every row's reserved words; 0: they are left as allocated (the registered entry).
  int head_layout;
  // Per-request query lengths (null: each has the same rows): request b has query_lens[b] tokens
  // of group_size rows, at most max_query_len. The light requests are planned into the first
  // num_partitions rows, the heavy ones (is_heavy_request) into the heavy_partitions rows after
  // them (0: one section).
  const int* __restrict__ query_lens_ptr;
  int group_size;
  int max_query_len;
  int heavy_partitions;
  int fixed_seqlen_k;
};

// Host launchers. Each ends the process with a one-line report on a violated invariant or a
// failing CUDA call (see zarn_check.h); none waits for the device.
#include <cuda_runtime_api.h>

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

// Instantiated for cutlass::bfloat16_t and cutlass::half_t with Headdim 576.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Zarn_fwd_mla_params& params, cudaStream_t stream);
