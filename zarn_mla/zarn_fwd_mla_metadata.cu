// The planning kernel: one warp cuts the KV work of the batch into partitions of nearly equal
// cost and numbers the pieces of every sequence.
#include "metadata_plan.h"
#include "zarn_check.h"
#include "zarn_mla_params.h"

namespace {
constexpr int kWarpSize = 32;
constexpr unsigned kFullMask = 0xffffffffu;
}  // namespace

// The whole plan by one warp; with per-request query lengths (kWeighted) each sequence's cost is
// weighed by the passes its query tiles take, else every weight is the constant 1 and the walk is
// as short as the step's latency allows.
// The walk reads the lengths from shared memory (the three arrays of MaxBatchSize entries), not
// through its dependent global loads.
template <bool kWeighted>
__device__ __forceinline__ void plan_step(const Mla_metadata_params& params, int* seqlens_shared,
                                          int* num_splits_shared, int* query_lens_shared) {
  const int lane = threadIdx.x;
  const int batch_size = params.batch_size;
  const int* const query_lens = kWeighted ? query_lens_shared : nullptr;
  const int lanes = zarn::query_tiles(params.group_size);
  const auto weight_of = [&](int i) {
    if constexpr (kWeighted) {
      return zarn::request_weight(query_lens_shared[i], params.group_size, lanes);
    } else {
      return 1;
    }
  };

  int lane_cost = 0, lane_max_weight = 1;
  bool lane_lengths_valid = true;
  for (int i = lane; i < batch_size; i += kWarpSize) {
    const int seqlen = params.seqlens_k_ptr[i];
    seqlens_shared[i] = seqlen;
    if constexpr (kWeighted) {
      const int query_len = params.query_lens_ptr[i];
      query_lens_shared[i] = query_len;
      lane_lengths_valid &= query_len >= 0 && query_len <= params.max_query_len;
    }
    const int weight = weight_of(i);
    lane_max_weight = max(lane_max_weight, weight);
    lane_cost += weight * (zarn::kv_block_count(seqlen, params.kv_block_size) + params.split_overhead_blocks);
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    lane_cost += __shfl_xor_sync(kFullMask, lane_cost, offset);
    if constexpr (kWeighted) lane_max_weight = max(lane_max_weight, __shfl_xor_sync(kFullMask, lane_max_weight, offset));
  }
  const int total_cost = lane_cost, max_weight = lane_max_weight;
  // Query lengths past the largest planned for make no schedule a call can use.
  const bool lengths_valid = !kWeighted || __all_sync(kFullMask, lane_lengths_valid);
  __syncwarp();

  if (lane == 0) {
    int* table = params.tile_scheduler_metadata_ptr;
    const zarn::Walk_state end = zarn::plan_partitions(
        seqlens_shared, batch_size, params.kv_block_size, params.split_overhead_blocks, params.num_partitions,
        total_cost, num_splits_shared,
        [table](int r, const zarn::Metadata_row& row) { zarn::store_metadata_row(table, r, row); }, weight_of,
        max_weight);
    const int now_idx = end.now_idx, now_block = end.now_block, now_n_split_idx = end.now_n_split_idx;
    ZARN_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();

  // A functional plan's fingerprint, rows lane, lane + 32, .. of a lane, once lane 0 has written
  // them: their loads all in flight at once, off lane 0's walk (a plan of more rows than any launch
  // takes gets none).
  constexpr int kRowsPerLane = (kLargestSplitCount + kWarpSize - 1) / kWarpSize;
  if (params.head_layout != 0 && params.num_partitions <= kLargestSplitCount) {
    int4 rows[kRowsPerLane];
#pragma unroll
    for (int j = 0; j < kRowsPerLane; ++j) {
      const int r = lane + kWarpSize * j;
      if (r < params.num_partitions)
        rows[j] = *reinterpret_cast<const int4*>(params.tile_scheduler_metadata_ptr + r * TileSchedulerMetaDataSize);
    }
#pragma unroll
    for (int j = 0; j < kRowsPerLane; ++j) {
      const int r = lane + kWarpSize * j;
      if (r >= params.num_partitions) continue;
      int* const words = params.tile_scheduler_metadata_ptr + r * TileSchedulerMetaDataSize;
      words[zarn::kLengthsWord] =
          zarn::lengths_fingerprint(seqlens_shared, query_lens, nullptr, rows[j].x, min(rows[j].z, batch_size - 1));
      words[zarn::kLayoutWord] = params.head_layout;
      words[zarn::kMarkWord] = lengths_valid ? zarn::kFingerprintMark : 0;
    }
  }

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

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  ZARN_ASSERT(params.batch_size < MaxBatchSize);
  get_mla_metadata_kernel<<<1, kWarpSize, 0, stream>>>(params);
  ZARN_CHECK_LAUNCH();
}
