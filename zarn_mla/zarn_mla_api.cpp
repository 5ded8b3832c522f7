// The operator entries: argument checks, allocation of results, filling of the parameter records
// and the hand-off to the launchers on the current stream.
#include "zarn_mla_api.h"

#include <cmath>
#include <limits>

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "attention_params.h"
#include "zarn_mla_params.h"

namespace {

// An error left pending by earlier, unrelated work would be taken for the launch's own by the
// launcher's check, which ends the process; report it to the caller instead. Peeking leaves it set.
void check_no_pending_cuda_error(const char* entry) {
  const cudaError_t pending = cudaPeekAtLastError();
  TORCH_CHECK(pending == cudaSuccess, entry, ": a CUDA error is pending from earlier work on this thread: ",
              cudaGetErrorString(pending));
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

  // The partitions fill the multiprocessors of the device that holds the lengths.
  const int64_t num_sm = at::cuda::getDeviceProperties(seqlens_k.get_device())->multiProcessorCount;
  const int tiles = query_tiles(num_heads_per_head_k);
  const int num_partitions = planner_partitions(num_sm, num_heads_k, num_heads_per_head_k);
  TORCH_CHECK(num_partitions > 0, "get_mla_metadata: ", num_heads_k, " KV heads x ", tiles,
              " query tiles of 64 rows need ", num_heads_k * tiles,
              " thread blocks per partition, more than the ", num_sm, " multiprocessors of device ", seqlens_k.device());

  const at::cuda::CUDAGuard device_guard{seqlens_k.device()};
  check_no_pending_cuda_error("get_mla_metadata");
  auto tile_scheduler_metadata = torch::empty({num_partitions, TileSchedulerMetaDataSize}, seqlens_k.options());
  auto num_splits = torch::empty({batch_size + 1}, seqlens_k.options());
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

namespace {

constexpr int64_t kKernelAlignment = 16;  // bytes of one asynchronous copy

using Attention_launcher = void (*)(Zarn_fwd_mla_params&, cudaStream_t);

void check_shape(const at::Tensor& t, at::IntArrayRef sizes, const char* message) {
  TORCH_CHECK(t.sizes() == sizes, message);
}

bool aligned_for_copies(const at::Tensor& t) {
  if (reinterpret_cast<uintptr_t>(t.data_ptr()) % kKernelAlignment != 0) return false;
  for (int64_t d = 0; d + 1 < t.dim(); ++d)
    if ((t.stride(d) * t.element_size()) % kKernelAlignment != 0) return false;
  return true;
}

// The compute capability is that of q's device once q is known to be a CUDA tensor; before that
// the only device to ask is the current one.
bool runs_on_sm90(const at::Tensor& q) {
  const auto* dprops = q.is_cuda() ? at::cuda::getDeviceProperties(q.get_device()) : at::cuda::getCurrentDeviceProperties();
  return dprops->major == 9 && dprops->minor == 0;
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits, const int64_t /*unknown_param*/) {
  const bool is_sm90 = runs_on_sm90(q);
  TORCH_CHECK(is_sm90);

  const at::Tensor vcache = vcache_;
  const auto q_dtype = q.dtype();
  TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");

  TORCH_CHECK(q.is_cuda(), "q must be on CUDA");
  TORCH_CHECK(kcache.is_cuda(), "kcache must be on CUDA");
  TORCH_CHECK(vcache.is_cuda(), "vcache must be on CUDA");
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  TORCH_CHECK(block_table.is_cuda(), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  // Sizes are read before the shape checks, which judge the exact ranks; here only as many
  // dimensions as are read need to exist.
  TORCH_CHECK(q.dim() >= 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.dim() >= 3, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(block_table.dim() >= 2, "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  const int batch_size = static_cast<int>(q.size(0));
  const int q_seq_len = static_cast<int>(q.size(1));
  const int num_heads_q = static_cast<int>(q.size(2));
  const int head_size = static_cast<int>(q.size(3));
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));

  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one KV head, got ", num_heads_k);
  TORCH_CHECK(num_heads_q % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
  const int group_size = num_heads_q / num_heads_k;

  bool is_causal = is_causal_;
  if (q_seq_len == 1) is_causal = false;
  const int seqlen_q = q_seq_len * group_size;
  const int num_heads = num_heads_k;
  const int head_size_k = head_size;
  // The fold views q as four-dimensional; a q of higher rank with as many elements would pass it.
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  q = q.view({batch_size, q_seq_len, num_heads_k, group_size, head_size}).transpose(2, 3).reshape(
      {batch_size, seqlen_q, num_heads, head_size});

  check_shape(q, {batch_size, seqlen_q, num_heads, head_size}, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  check_shape(kcache, {num_blocks, page_block_size, num_heads_k, head_size_k},
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  check_shape(vcache, {num_blocks, page_block_size, num_heads_k, head_size_v},
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  check_shape(block_table, {batch_size, max_num_blocks_per_seq},
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(seqlens_k.is_cuda(), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  check_shape(seqlens_k, {batch_size}, "seqlens_k must have shape (batch_size)");

  const at::cuda::CUDAGuard device_guard{q.device()};

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(tile_scheduler_metadata.is_cuda(), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  const int num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(num_splits.is_cuda(), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");

  TORCH_CHECK(head_size == 576);
  Attention_launcher launch = nullptr;
  if (q_dtype == torch::kBFloat16) {
    launch = &run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>;
  } else if (q_dtype == torch::kHalf) {
    launch = &run_mha_fwd_splitkv_mla<cutlass::half_t, 576>;
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  // What the launchers would otherwise end the process for, and what would fault the device,
  // rejected while nothing is allocated or queued.
  TORCH_CHECK(head_size_v == kHeadSizeV, "mha_fwd_kvcache_mla: head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "mha_fwd_kvcache_mla: vcache_ must be a view of kcache's data (the values are the first ", kHeadSizeV,
              " channels of every key row)");
  TORCH_CHECK(page_block_size == kKvBlockSize, "mha_fwd_kvcache_mla: pages must hold ", kKvBlockSize,
              " tokens, got ", page_block_size);
  TORCH_CHECK(num_partitions >= 1 && num_partitions <= kLargestSplitCount,
              "mha_fwd_kvcache_mla: tile_scheduler_metadata must have 1 to ", kLargestSplitCount, " rows, got ",
              num_partitions);
  for (const at::Tensor* t : {&kcache, &vcache, &seqlens_k, &block_table, &tile_scheduler_metadata, &num_splits})
    TORCH_CHECK(t->device() == q.device(), "mha_fwd_kvcache_mla: every tensor must be on q's device ", q.device(),
                ", found one on ", t->device());
  TORCH_CHECK(num_splits.numel() == batch_size + 1, "mha_fwd_kvcache_mla: num_splits must have batch_size + 1 = ",
              batch_size + 1, " entries, got ", num_splits.numel());
  TORCH_CHECK(aligned_for_copies(q), "mha_fwd_kvcache_mla: q's data and strides must be multiples of 16 bytes");
  TORCH_CHECK(aligned_for_copies(kcache), "mha_fwd_kvcache_mla: kcache's data and strides must be multiples of 16 bytes");
  // A zero, negative or non-finite scale turns rows into NaN.
  TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0.0,
              "mha_fwd_kvcache_mla: softmax_scale must be finite and positive, got ", softmax_scale);
  // The kernels index the scratch buffers in 32 bits.
  const int64_t accum_elements = int64_t(batch_size + num_partitions) * num_heads * seqlen_q * head_size_v;
  TORCH_CHECK(accum_elements < (int64_t(1) << 31), "mha_fwd_kvcache_mla: (batch_size + ", num_partitions,
              " partitions) x ", num_heads, " heads x ", seqlen_q, " rows x ", head_size_v,
              " columns of partial results exceed 2^31 elements");

  const auto opts = q.options();
  at::Tensor out = torch::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor lse = torch::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  // An empty query has nothing to compute; its grids would be empty launches.
  if (seqlen_q > 0) {
    check_no_pending_cuda_error("mha_fwd_kvcache_mla");
    const auto accum_opts = opts.dtype(at::kFloat);
    at::Tensor lse_accum = torch::empty({batch_size + num_partitions, num_heads, seqlen_q}, accum_opts);
    at::Tensor o_accum = torch::empty({batch_size + num_partitions, num_heads, seqlen_q, head_size_v}, accum_opts);

    Zarn_fwd_mla_params params{};
    set_attention_shape(params, batch_size, seqlen_q, head_size, static_cast<int>(head_size_v), num_heads, group_size,
                        is_causal, softmax_scale, page_block_size, num_partitions);
    params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
    params.q_ptr = q.data_ptr();
    params.k_ptr = kcache.data_ptr();
    params.v_ptr = vcache.data_ptr();
    params.o_ptr = out.data_ptr();
    params.lse_ptr = lse.data_ptr<float>();
    params.q_batch_stride = q.stride(0);
    params.k_batch_stride = kcache.stride(0);
    params.v_batch_stride = vcache.stride(0);
    params.o_batch_stride = out.stride(0);
    params.q_row_stride = q.stride(-3);
    params.k_row_stride = kcache.stride(-3);
    params.v_row_stride = vcache.stride(-3);
    params.o_row_stride = out.stride(-3);
    params.q_head_stride = q.stride(-2);
    params.k_head_stride = kcache.stride(-2);
    params.v_head_stride = vcache.stride(-2);
    params.o_head_stride = out.stride(-2);
    params.block_table_ptr = block_table.data_ptr<int>();
    params.block_table_batch_stride = block_table.stride(0);
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    params.num_splits_ptr = num_splits.data_ptr<int>();
    params.lse_accum_ptr = lse_accum.data_ptr<float>();
    params.o_accum_ptr = o_accum.data_ptr<float>();

    launch(params, at::cuda::getCurrentCUDAStream().stream());
  }

  out = out.view({batch_size, q_seq_len, group_size, num_heads_k, head_size_v}).transpose(2, 3).reshape(
      {batch_size, q_seq_len, num_heads_q, head_size_v});
  lse = lse.view({batch_size, num_heads_k, q_seq_len, group_size}).transpose(2, 3).reshape(
      {batch_size, num_heads_q, q_seq_len});
  return {out, lse};
}

std::tuple<at::Tensor, at::Tensor> plan_decoding_step(const at::Tensor& seqlens_k, const int64_t q_seq_len,
                                                      const int64_t num_heads_q, const int64_t num_heads_kv) {
  TORCH_CHECK(num_heads_kv > 0 && num_heads_q >= 0 && num_heads_q % num_heads_kv == 0 && q_seq_len >= 0,
              "plan: num_heads_kv must be positive and divide num_heads_q, and q_seq_len must not be negative; got "
              "q_seq_len ", q_seq_len, ", num_heads_q ", num_heads_q, ", num_heads_kv ", num_heads_kv);
  at::Tensor lengths = seqlens_k;
  std::vector<at::Tensor> plan = get_mla_metadata(lengths, q_seq_len * (num_heads_q / num_heads_kv), num_heads_kv);
  return {plan[0], plan[1]};
}

std::tuple<at::Tensor, at::Tensor> attend_paged_cache(const at::Tensor& q, const at::Tensor& kv_cache,
                                                      const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                      const at::Tensor& tile_scheduler_metadata,
                                                      const at::Tensor& num_splits, const double softmax_scale,
                                                      const bool causal) {
  at::Tensor query = q;
  // The values are the first 512 channels of every cache row; a cache too narrow for them is
  // passed whole and rejected by the shape checks.
  const at::Tensor values = kv_cache.dim() > 0 ? kv_cache.slice(-1, 0, kHeadSizeV) : kv_cache;
  std::vector<at::Tensor> result = mha_fwd_kvcache_mla(query, kv_cache, values, kHeadSizeV, seqlens_k, block_table,
                                                       softmax_scale, causal, tile_scheduler_metadata, num_splits, 0);
  return {result[0], result[1]};
}
