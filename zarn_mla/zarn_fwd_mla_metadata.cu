// The planning kernel: one warp cuts the KV work of the batch into partitions of nearly equal
// cost and numbers the pieces of every sequence.
#include "metadata_plan.h"
#include "zarn_check.h"
#include "zarn_mla_params.h"

namespace {
constexpr int kWarpSize = 32;
constexpr unsigned kFullMask = 0xffffffffu;
}  // namespace

// Pieces of sequence i from a walk's prefix.
__device__ __forceinline__ int pieces_of(const int* num_splits, int i) { return num_splits[i + 1] - num_splits[i]; }

// The two sections' walks merged into light_prefix, by the whole warp: each sequence's pieces from
// its own section's walk (heavy(i): heavy_prefix, else light_prefix), their prefix written over
// light_prefix. A lane takes a run of consecutive sequences: the runs' sums are scanned across the
// lanes, and each lane reads the boundary of its run before any lane writes.
template <typename Heavy>
__device__ __forceinline__ void merge_section_pieces(int* light_prefix, const int* heavy_prefix, int batch_size,
                                                     const Heavy& heavy) {
  const int lane = threadIdx.x;
  const int run = (batch_size + kWarpSize - 1) / kWarpSize;
  const int first = min(batch_size, lane * run), last = min(batch_size, first + run);
  const auto pieces = [&](int i) { return heavy(i) ? pieces_of(heavy_prefix, i) : pieces_of(light_prefix, i); };
  int sum = 0;
  for (int i = first; i < last; ++i) sum += pieces(i);
  int before = sum;
  for (int offset = 1; offset < kWarpSize; offset *= 2) {
    const int other = __shfl_up_sync(kFullMask, before, offset);
    if (lane >= offset) before += other;
  }
  before -= sum;
  int light_before = light_prefix[first];
  __syncwarp();
  for (int i = first; i < last; ++i) {
    const int light_after = light_prefix[i + 1];
    before += heavy(i) ? pieces_of(heavy_prefix, i) : light_after - light_before;
    light_before = light_after;
    light_prefix[i + 1] = before;
  }
  __syncwarp();
}

// A functional plan's fingerprint, rows lane, lane + 32, .. of a lane, once lane 0 has written
// them: their loads all in flight at once, off lane 0's walk (a plan of more rows than any launch
// takes gets none). `lengths`: an int array or zarn::Fixed_lengths.
template <typename Lengths>
__device__ __forceinline__ void write_fingerprints(const Mla_metadata_params& params, const Lengths& lengths,
                                                   const int* query_lens, bool lengths_valid) {
  const int lane = threadIdx.x;
  int* const table = params.tile_scheduler_metadata_ptr;
  constexpr int kRowsPerLane = (2 * kLargestSplitCount + kWarpSize - 1) / kWarpSize;
  const int rows = params.num_partitions + params.heavy_partitions;
  if (params.head_layout != 0 && rows <= 2 * kLargestSplitCount) {
    int4 row_words[kRowsPerLane];
#pragma unroll
    for (int j = 0; j < kRowsPerLane; ++j) {
      const int r = lane + kWarpSize * j;
      if (r < rows) row_words[j] = *reinterpret_cast<const int4*>(table + r * TileSchedulerMetaDataSize);
    }
#pragma unroll
    for (int j = 0; j < kRowsPerLane; ++j) {
      const int r = lane + kWarpSize * j;
      if (r >= rows) continue;
      int* const words = table + r * TileSchedulerMetaDataSize;
      words[zarn::kLengthsWord] = zarn::lengths_fingerprint(lengths, query_lens, nullptr, row_words[j].x,
                                                            min(row_words[j].z, params.batch_size - 1));
      words[zarn::kLayoutWord] = params.head_layout;
      words[zarn::kMarkWord] = lengths_valid ? zarn::kFingerprintMark : 0;
    }
  }
}

// The whole plan by one warp. With per-request query lengths (kSections) the light requests are
// walked into the first num_partitions rows and the heavy ones into the heavy_partitions rows after
// them, each walk passing the other section's requests at no cost; a request's pieces are those of
// its own section's walk. Otherwise every sequence is in the one walk, as short as the step's
// latency allows. The walks read the lengths from shared memory (the three arrays of MaxBatchSize
// entries), not through their dependent global loads.
template <bool kSections>
__device__ __forceinline__ void plan_step(const Mla_metadata_params& params, int* seqlens_shared,
                                          int* num_splits_shared, int* query_lens_shared) {
  const int lane = threadIdx.x;
  const int batch_size = params.batch_size;
  const int* const query_lens = kSections ? query_lens_shared : nullptr;
  const auto heavy = [&](int i) {
    return zarn::is_heavy_request(int64_t(query_lens_shared[i]) * params.group_size, params.group_size);
  };
  const auto in_light_walk = [&](int i) {
    if constexpr (kSections) {
      return query_lens_shared[i] > 0 && !heavy(i);
    } else {
      return true;
    }
  };

  int light_cost = 0, heavy_cost = 0;
  bool lane_lengths_valid = true;
  for (int i = lane; i < batch_size; i += kWarpSize) {
    const int seqlen = params.seqlens_k_ptr[i];
    seqlens_shared[i] = seqlen;
    const int cost = zarn::kv_block_count(seqlen, params.kv_block_size) + params.split_overhead_blocks;
    if constexpr (kSections) {
      const int query_len = params.query_lens_ptr[i];
      query_lens_shared[i] = query_len;
      lane_lengths_valid &= query_len >= 0 && query_len <= params.max_query_len;
      if (heavy(i)) {
        heavy_cost += cost;
      } else if (query_len > 0) {
        light_cost += cost;
      }
    } else {
      light_cost += cost;
    }
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    light_cost += __shfl_xor_sync(kFullMask, light_cost, offset);
    if constexpr (kSections) heavy_cost += __shfl_xor_sync(kFullMask, heavy_cost, offset);
  }
  // Query lengths past the largest planned for make no schedule a call can use.
  const bool lengths_valid = !kSections || __all_sync(kFullMask, lane_lengths_valid);
  __syncwarp();

  // The sections' walks side by side, lane 0 the light one into the prefix in shared memory, lane 1
  // the heavy one into the output's (which the merge then reads).
  int* const table = params.tile_scheduler_metadata_ptr;
  const bool two_walks = kSections && params.heavy_partitions > 0;
  if (lane == 0 || (two_walks && lane == 1)) {
    const bool heavy_walk = two_walks && lane == 1;
    const int first_row = heavy_walk ? params.num_partitions : 0;
    const auto in_walk = [&](int i) { return heavy_walk ? heavy(i) : in_light_walk(i); };
    const zarn::Walk_state end = zarn::plan_partitions(
        seqlens_shared, batch_size, params.kv_block_size, params.split_overhead_blocks,
        heavy_walk ? params.heavy_partitions : params.num_partitions, heavy_walk ? heavy_cost : light_cost,
        heavy_walk ? params.num_splits_ptr : num_splits_shared,
        [table, first_row](int r, const zarn::Metadata_row& row) { zarn::store_metadata_row(table, first_row + r, row); },
        in_walk);
    const int now_idx = end.now_idx, now_block = end.now_block, now_n_split_idx = end.now_n_split_idx;
    ZARN_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();
  if (two_walks) merge_section_pieces(num_splits_shared, params.num_splits_ptr, batch_size, heavy);

  write_fingerprints(params, seqlens_shared, query_lens, lengths_valid);

  for (int i = lane; i <= batch_size; i += kWarpSize) params.num_splits_ptr[i] = num_splits_shared[i];
}

__global__ void __launch_bounds__(kWarpSize, 1) get_mla_metadata_kernel(__grid_constant__ const Mla_metadata_params params) {
  __shared__ int seqlens_shared[MaxBatchSize];
  __shared__ int num_splits_shared[MaxBatchSize];
  __shared__ int query_lens_shared[MaxBatchSize];
  if (params.query_lens_ptr) {
    plan_step<true>(params, seqlens_shared, num_splits_shared, query_lens_shared);
  } else {
    plan_step<false>(params, seqlens_shared, num_splits_shared, query_lens_shared);
  }
}

// A sparse plan: every query token costs the same, so the walk reads no lengths and takes a batch
// of any size; lane 0 walks, writing the pieces' prefix straight to num_splits.
__global__ void __launch_bounds__(kWarpSize, 1)
    get_sparse_mla_metadata_kernel(__grid_constant__ const Mla_metadata_params params) {
  const zarn::Fixed_lengths lengths{params.fixed_seqlen_k};
  if (threadIdx.x == 0) {
    const int cost = zarn::kv_block_count(lengths.length, params.kv_block_size) + params.split_overhead_blocks;
    int* const table = params.tile_scheduler_metadata_ptr;
    const zarn::Walk_state end = zarn::plan_partitions(
        lengths, params.batch_size, params.kv_block_size, params.split_overhead_blocks, params.num_partitions,
        params.batch_size * cost, params.num_splits_ptr,
        [table](int r, const zarn::Metadata_row& row) { zarn::store_metadata_row(table, r, row); });
    ZARN_DEVICE_ASSERT(end.now_idx == params.batch_size && end.now_block == 0 && end.now_n_split_idx == 0);
  }
  __syncwarp();
  write_fingerprints(params, lengths, nullptr, true);
}

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  if (params.seqlens_k_ptr == nullptr) {
    get_sparse_mla_metadata_kernel<<<1, kWarpSize, 0, stream>>>(params);
  } else {
    ZARN_ASSERT(params.batch_size < MaxBatchSize);
    get_mla_metadata_kernel<<<1, kWarpSize, 0, stream>>>(params);
  }
  ZARN_CHECK_LAUNCH();
}
