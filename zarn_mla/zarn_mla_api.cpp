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

Row_strides row_strides(const at::Tensor& t) { return {t.stride(0), t.stride(-3), t.stride(-2)}; }

// The sizes the entry reads from its arguments, and what it derives from them.
struct Decode_sizes {
  int batch_size, q_seq_len, num_heads_q, head_size;
  int max_num_blocks_per_seq, num_blocks, page_block_size, num_heads_k;
  int group_size, seqlen_q;
  bool is_causal;
};

// Compute capability (of q's device once q is known to be a CUDA tensor; before that the only
// device to ask is the current one), then dtypes, devices and unit last strides.
void check_devices_and_strides(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache,
                               const at::Tensor& block_table) {
  const auto* dprops = q.is_cuda() ? at::cuda::getDeviceProperties(q.get_device()) : at::cuda::getCurrentDeviceProperties();
  const bool is_sm90 = dprops->major == 9 && dprops->minor == 0;
  TORCH_CHECK(is_sm90);
  TORCH_CHECK(kcache.dtype() == q.dtype(), "query and key must have the same dtype");
  TORCH_CHECK(q.is_cuda(), "q must be on CUDA");
  TORCH_CHECK(kcache.is_cuda(), "kcache must be on CUDA");
  TORCH_CHECK(vcache.is_cuda(), "vcache must be on CUDA");
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(block_table.is_cuda(), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");
}

// Sizes, in 32 bits, with the checks on them. Sizes are read before the shape checks, which judge
// the exact ranks; here only as many dimensions as are read need to exist.
Decode_sizes read_sizes(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& block_table,
                        int64_t head_size_v, bool is_causal_) {
  TORCH_CHECK(q.dim() >= 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.dim() >= 3, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(block_table.dim() >= 2, "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  Decode_sizes s;
  s.batch_size = static_cast<int>(q.size(0));
  s.q_seq_len = static_cast<int>(q.size(1));
  s.num_heads_q = static_cast<int>(q.size(2));
  s.head_size = static_cast<int>(q.size(3));
  TORCH_CHECK(s.head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  s.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  s.num_blocks = static_cast<int>(kcache.size(0));
  s.page_block_size = static_cast<int>(kcache.size(1));
  s.num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(s.batch_size > 0, "batch size must be postive");
  TORCH_CHECK(s.num_heads_k > 0, "kcache must have at least one KV head, got ", s.num_heads_k);
  TORCH_CHECK(s.num_heads_q % s.num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
  s.group_size = s.num_heads_q / s.num_heads_k;
  s.is_causal = is_causal_ && s.q_seq_len != 1;
  s.seqlen_q = s.q_seq_len * s.group_size;
  return s;
}

// The query heads that share a KV head become rows: [batch, q_seq_len x group, KV heads, head_size].
at::Tensor fold_query(const at::Tensor& q, const Decode_sizes& s) {
  // The fold views q as four-dimensional; a q of higher rank with as many elements would pass it.
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  return q.view({s.batch_size, s.q_seq_len, s.num_heads_k, s.group_size, s.head_size}).transpose(2, 3).reshape(
      {s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size});
}

void check_shapes(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache, int64_t head_size_v,
                  const at::Tensor& seqlens_k, const at::Tensor& block_table, const Decode_sizes& s) {
  check_shape(q, {s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size},
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  check_shape(kcache, {s.num_blocks, s.page_block_size, s.num_heads_k, s.head_size},
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  check_shape(vcache, {s.num_blocks, s.page_block_size, s.num_heads_k, head_size_v},
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  check_shape(block_table, {s.batch_size, s.max_num_blocks_per_seq},
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(seqlens_k.is_cuda(), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  check_shape(seqlens_k, {s.batch_size}, "seqlens_k must have shape (batch_size)");
}

void check_schedule(const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(tile_scheduler_metadata.is_cuda(), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(num_splits.is_cuda(), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
}

Attention_launcher select_launcher(const caffe2::TypeMeta dtype, int head_size) {
  TORCH_CHECK(head_size == 576);
  if (dtype == torch::kBFloat16) return &run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>;
  TORCH_CHECK(dtype == torch::kHalf, "Unsupported tensor dtype for query");
  return &run_mha_fwd_splitkv_mla<cutlass::half_t, 576>;
}

// What the launchers would otherwise end the process for, and what would fault the device,
// rejected while nothing is allocated or queued.
void check_launch_preconditions(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache,
                                int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                double softmax_scale, const Decode_sizes& s, int num_partitions) {
  TORCH_CHECK(head_size_v == kHeadSizeV, "mha_fwd_kvcache_mla: head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "mha_fwd_kvcache_mla: vcache_ must be a view of kcache's data (the values are the first ", kHeadSizeV,
              " channels of every key row)");
  TORCH_CHECK(s.page_block_size == kKvBlockSize, "mha_fwd_kvcache_mla: pages must hold ", kKvBlockSize,
              " tokens, got ", s.page_block_size);
  TORCH_CHECK(num_partitions >= 1 && num_partitions <= kLargestSplitCount,
              "mha_fwd_kvcache_mla: tile_scheduler_metadata must have 1 to ", kLargestSplitCount, " rows, got ",
              num_partitions);
  for (const at::Tensor* t : {&kcache, &vcache, &seqlens_k, &block_table, &tile_scheduler_metadata, &num_splits})
    TORCH_CHECK(t->device() == q.device(), "mha_fwd_kvcache_mla: every tensor must be on q's device ", q.device(),
                ", found one on ", t->device());
  TORCH_CHECK(num_splits.numel() == s.batch_size + 1, "mha_fwd_kvcache_mla: num_splits must have batch_size + 1 = ",
              s.batch_size + 1, " entries, got ", num_splits.numel());
  TORCH_CHECK(aligned_for_copies(q), "mha_fwd_kvcache_mla: q's data and strides must be multiples of 16 bytes");
  TORCH_CHECK(aligned_for_copies(kcache), "mha_fwd_kvcache_mla: kcache's data and strides must be multiples of 16 bytes");
  // A zero, negative or non-finite scale turns rows into NaN.
  TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0.0,
              "mha_fwd_kvcache_mla: softmax_scale must be finite and positive, got ", softmax_scale);
  // The kernels index the scratch buffers in 32 bits.
  const int64_t accum_elements = int64_t(s.batch_size + num_partitions) * s.num_heads_k * s.seqlen_q * head_size_v;
  TORCH_CHECK(accum_elements < (int64_t(1) << 31), "mha_fwd_kvcache_mla: (batch_size + ", num_partitions,
              " partitions) x ", s.num_heads_k, " heads x ", s.seqlen_q, " rows x ", head_size_v,
              " columns of partial results exceed 2^31 elements");
}

// Allocates the scratch buffers, fills the record and queues the kernels on the current stream.
void launch_attention(Attention_launcher launch, const at::Tensor& q, const at::Tensor& kcache,
                      const at::Tensor& vcache, int64_t head_size_v, const at::Tensor& seqlens_k,
                      const at::Tensor& block_table, const at::Tensor& tile_scheduler_metadata,
                      const at::Tensor& num_splits, double softmax_scale, const Decode_sizes& s, int num_partitions,
                      at::Tensor& out, at::Tensor& lse) {
  const auto accum_opts = q.options().dtype(at::kFloat);
  at::Tensor lse_accum = torch::empty({s.batch_size + num_partitions, s.num_heads_k, s.seqlen_q}, accum_opts);
  at::Tensor o_accum = torch::empty({s.batch_size + num_partitions, s.num_heads_k, s.seqlen_q, head_size_v}, accum_opts);
  const Attention_shape shape{s.batch_size, s.seqlen_q, s.head_size, static_cast<int>(head_size_v), s.num_heads_k,
                              s.group_size, s.is_causal, softmax_scale, s.page_block_size, num_partitions};
  const Attention_buffers buffers{q.data_ptr(), row_strides(q), kcache.data_ptr(), row_strides(kcache),
                                  vcache.data_ptr(), row_strides(vcache), out.data_ptr(), row_strides(out),
                                  lse.data_ptr<float>(), seqlens_k.data_ptr<int>(), block_table.data_ptr<int>(),
                                  block_table.stride(0), tile_scheduler_metadata.data_ptr<int>(),
                                  num_splits.data_ptr<int>(), lse_accum.data_ptr<float>(), o_accum.data_ptr<float>()};
  Zarn_fwd_mla_params params = attention_params(shape, buffers);
  launch(params, at::cuda::getCurrentCUDAStream().stream());
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits, const int64_t /*unknown_param*/) {
  const at::Tensor vcache = vcache_;
  check_devices_and_strides(q, kcache, vcache, block_table);
  const Decode_sizes s = read_sizes(q, kcache, block_table, head_size_v, is_causal_);
  q = fold_query(q, s);
  check_shapes(q, kcache, vcache, head_size_v, seqlens_k, block_table, s);
  const at::cuda::CUDAGuard device_guard{q.device()};
  check_schedule(tile_scheduler_metadata, num_splits);
  const int num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));
  const Attention_launcher launch = select_launcher(q.dtype(), s.head_size);
  check_launch_preconditions(q, kcache, vcache, head_size_v, seqlens_k, block_table, tile_scheduler_metadata,
                             num_splits, softmax_scale, s, num_partitions);

  // An earlier failure is reported before this call allocates anything (the allocator may clear it).
  if (s.seqlen_q > 0) check_no_pending_cuda_error("mha_fwd_kvcache_mla");
  at::Tensor out = torch::empty({s.batch_size, s.seqlen_q, s.num_heads_k, head_size_v}, q.options());
  at::Tensor lse = torch::empty({s.batch_size, s.num_heads_k, s.seqlen_q}, q.options().dtype(at::kFloat));
  // An empty query has nothing to compute; its grids would be empty launches.
  if (s.seqlen_q > 0)
    launch_attention(launch, q, kcache, vcache, head_size_v, seqlens_k, block_table, tile_scheduler_metadata, num_splits,
                     softmax_scale, s, num_partitions, out, lse);

  // Unfold to the caller's heads.
  out = out.view({s.batch_size, s.q_seq_len, s.group_size, s.num_heads_k, head_size_v}).transpose(2, 3).reshape(
      {s.batch_size, s.q_seq_len, s.num_heads_q, head_size_v});
  lse = lse.view({s.batch_size, s.num_heads_k, s.q_seq_len, s.group_size}).transpose(2, 3).reshape(
      {s.batch_size, s.num_heads_q, s.q_seq_len});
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
