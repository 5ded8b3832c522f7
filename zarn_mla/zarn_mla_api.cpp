// The operator entries: argument checks, allocation of results, filling of the parameter records
// and the hand-off to the launchers on the current stream.
#include "zarn_mla_api.h"

#include <limits>

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

#include "zarn_mla_params.h"

namespace {

// Thread blocks of the attention grid per partition: one per 64-row query tile per KV head.
// The count is taken on the low 32 bits, the width the partition formula works in.
int query_tiles(int64_t num_heads_per_head_k) {
  return (static_cast<int>(num_heads_per_head_k) + kQueryTileRows - 1) / kQueryTileRows;
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(seqlens_k.is_cuda(), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(seqlens_k.dim() >= 1 && seqlens_k.size(0) > 0, "get_mla_metadata: seqlens_k must hold at least one sequence");
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "get_mla_metadata: a batch holds at most ", MaxBatchSize - 1,
              " sequences, got ", seqlens_k.size(0));
  TORCH_CHECK(num_heads_k > 0, "get_mla_metadata: num_heads_k must be positive, got ", num_heads_k);
  constexpr int64_t kLargestRowCount = std::numeric_limits<int>::max() - (kQueryTileRows - 1);
  TORCH_CHECK(num_heads_per_head_k > 0 && num_heads_per_head_k <= kLargestRowCount,
              "get_mla_metadata: num_heads_per_head_k must be between 1 and ", kLargestRowCount, ", got ",
              num_heads_per_head_k);

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();

  const int64_t num_sm = at::cuda::getCurrentDeviceProperties()->multiProcessorCount;
  const int tiles = query_tiles(num_heads_per_head_k);
  const int num_partitions = static_cast<int>(num_sm / num_heads_k / tiles);
  TORCH_CHECK(num_partitions > 0, "get_mla_metadata: ", num_heads_k, " KV heads x ", tiles,
              " query tiles of 64 rows need ", num_heads_k * tiles,
              " thread blocks per partition, more than the ", num_sm, " multiprocessors of the current device");

  auto tile_scheduler_metadata = torch::empty({num_partitions, TileSchedulerMetaDataSize}, seqlens_k.options());
  auto num_splits = torch::empty({batch_size + 1}, seqlens_k.options());

  const at::cuda::CUDAGuard device_guard{seqlens_k.device()};
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream().stream();

  Mla_metadata_params params{};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.kv_block_size = kKvBlockSize;
  params.split_overhead_blocks = kSplitOverheadBlocks;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
