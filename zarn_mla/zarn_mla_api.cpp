// The operator entries: argument checks, allocation of results, filling of the parameter records
// and the hand-off to the launchers on the current stream.
#include "zarn_mla_api.h"

#include <stdexcept>
#include <string>

#include <cuda_runtime.h>
#include <torch/csrc/inductor/aoti_torch/c/shim.h>
#include <torch/csrc/stable/accelerator.h>
#include <torch/csrc/stable/ops.h>

#include <cutlass/numeric_types.h>

#include "argument_checks.h"
#include "attention_params.h"
#include "metadata_plan.h"
#include "zarn_mla_params.h"

namespace {

using torch::headeronly::ScalarType;

Tensor_description describe(const Tensor& t) {
  Tensor_description d{};
  const ScalarType type = t.scalar_type();
  d.dtype = type == ScalarType::BFloat16        ? kDtypeBFloat16
            : type == ScalarType::Half          ? kDtypeHalf
            : type == ScalarType::Float         ? kDtypeFloat32
            : type == ScalarType::Int           ? kDtypeInt32
            : type == ScalarType::Long          ? kDtypeInt64
            : type == ScalarType::Float8_e4m3fn ? kDtypeFloat8E4m3
            : type == ScalarType::Byte          ? kDtypeUInt8
                                                : kDtypeOther;
  d.device = t.is_cuda() ? kDeviceCuda : t.is_cpu() ? kDeviceCpu : kDeviceOther;
  d.device_index = t.is_cuda() ? t.get_device_index() : -1;
  d.rank = static_cast<int32_t>(t.dim());
  d.contiguous = t.is_contiguous();
  d.element_size = static_cast<int32_t>(t.element_size());
  for (int64_t i = 0; i < t.dim() && i < kMaxDescribedRank; ++i) {
    d.sizes[i] = t.size(i);
    d.strides[i] = t.stride(i);
  }
  d.last_stride = t.dim() > 0 ? t.stride(t.dim() - 1) : 0;
  d.elements = t.numel();
  // Only CUDA and CPU tensors reach these entries (meta ones go to the fake kernels); tensors of
  // other devices are refused before their address is used.
  d.byte_offset = t.storage_offset() * static_cast<int64_t>(t.element_size());
  d.storage = d.device != kDeviceOther ? reinterpret_cast<uint64_t>(t.data_ptr()) - d.byte_offset : 0;
  return d;
}

// The checks' own message, as a RuntimeError in Python, without a source location before it.
void raise_failed_check(const std::string& message) {
  if (!message.empty()) throw std::runtime_error(message);
}

void check_cuda(cudaError_t status, const char* what) {
  if (status != cudaSuccess) throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(status));
}

// The device facts the checks and the schedule need, from the CUDA runtime.
struct Device_facts {
  int capability_major;
  int capability_minor;
  int multiprocessors;
};

Device_facts device_facts(int device) {
  Device_facts facts{};
  check_cuda(cudaDeviceGetAttribute(&facts.capability_major, cudaDevAttrComputeCapabilityMajor, device),
             "reading the compute capability");
  check_cuda(cudaDeviceGetAttribute(&facts.capability_minor, cudaDevAttrComputeCapabilityMinor, device),
             "reading the compute capability");
  check_cuda(cudaDeviceGetAttribute(&facts.multiprocessors, cudaDevAttrMultiProcessorCount, device),
             "reading the multiprocessor count");
  return facts;
}

int current_device() {
  int device = 0;
  check_cuda(cudaGetDevice(&device), "reading the current device");
  return device;
}

// The current stream of torch on `device`, where these entries queue their work.
cudaStream_t current_stream(int device) {
  void* stream = nullptr;
  TORCH_ERROR_CODE_CHECK(aoti_torch_get_current_cuda_stream(device, &stream));
  return static_cast<cudaStream_t>(stream);
}

// A new tensor on t's device, for the results and the scratch.
Tensor new_empty(const Tensor& t, std::vector<int64_t> sizes, ScalarType dtype) {
  return torch::stable::new_empty(t, sizes, dtype);
}

// `count` channels of t from channel `first` on: a view, no copy.
Tensor channels(Tensor t, int64_t first, int64_t count) {
  return torch::stable::narrow(t, t.dim() - 1, first, count);
}

template <typename T>
T* data(const Tensor& t) {
  return static_cast<T*>(t.data_ptr());
}

// An error left pending by earlier, unrelated work would be taken for the launch's own by the
// launcher's check, which ends the process; report it to the caller instead. Peeking leaves it set.
void check_no_pending_cuda_error(const char* entry) {
  const cudaError_t pending = cudaPeekAtLastError();
  if (pending != cudaSuccess)
    throw std::runtime_error(std::string(entry) + ": a CUDA error is pending from earlier work on this thread: " +
                             cudaGetErrorString(pending));
}

}  // namespace

ZARN_ARGUMENT_CHECK_EXPORTS(zarn)

// The geometry of the kernels for the Python package, which reads it rather than repeating it.
extern "C" const int zarn_head_size = kHeadSizeQK;
extern "C" const int zarn_value_size = kHeadSizeV;
extern "C" const int zarn_page_size = kKvBlockSize;
extern "C" const int zarn_metadata_words = TileSchedulerMetaDataSize;

namespace {

// The planner's checks, its allocations and its launch; `arguments` holds the counts.
// The caller's schedule tensors to plan into, or none.
struct Schedule_out {
  const Tensor* tile_scheduler_metadata;
  const Tensor* num_splits;
};

std::vector<Tensor> plan_step(const Tensor& seqlens_k, Plan_arguments arguments,
                              const Optional_tensor& query_lens = std::nullopt, const Schedule_out& into = {}) {
  arguments.seqlens_k = describe(seqlens_k);
  arguments.has_query_lens = query_lens.has_value();
  if (query_lens) arguments.query_lens = describe(*query_lens);
  arguments.has_out = into.tile_scheduler_metadata != nullptr;
  if (into.tile_scheduler_metadata) {
    arguments.tile_scheduler_metadata = describe(*into.tile_scheduler_metadata);
    arguments.num_splits = describe(*into.num_splits);
  }
  arguments.served_device = kDeviceCuda;
  // The partitions fill the multiprocessors of the device that holds the lengths (a sparse plan's indices).
  arguments.multiprocessors = seqlens_k.is_cuda() ? device_facts(seqlens_k.get_device_index()).multiprocessors : -1;
  Plan_sizes s;
  raise_failed_check(check_plan_arguments(arguments, s));

  const int device = seqlens_k.get_device_index();
  const torch::stable::accelerator::DeviceGuard device_guard{device};
  check_no_pending_cuda_error("get_mla_metadata");
  const Tensor tile_scheduler_metadata =
      into.tile_scheduler_metadata
          ? *into.tile_scheduler_metadata
          : new_empty(seqlens_k, {s.num_partitions, TileSchedulerMetaDataSize}, ScalarType::Int);
  const Tensor num_splits = into.num_splits ? *into.num_splits : new_empty(seqlens_k, {s.batch_size + 1}, ScalarType::Int);
  const cudaStream_t stream = current_stream(device);

  if (arguments.sparse) {
    // The sparse plan reads only the indices' shape.
    Mla_metadata_params params =
        sparse_planner_params(data<int>(tile_scheduler_metadata), data<int>(num_splits), s.batch_size, s.topk,
                              s.num_partitions, static_cast<int>(s.seqlen_q));
    get_mla_metadata_func(params, stream);
    return {tile_scheduler_metadata, num_splits};
  }
  // The functional plan fingerprints its schedule (the registered one leaves the reserved words).
  const int head_layout = arguments.from_counts ? zarn::head_layout_word(static_cast<int>(s.seqlen_q),
                                                                         static_cast<int>(arguments.num_heads_k),
                                                                         query_lens.has_value())
                                                : 0;
  const int group_size = arguments.from_counts ? static_cast<int>(arguments.num_heads_q / arguments.num_heads_k) : 1;
  Mla_metadata_params params = planner_params(
      data<int>(seqlens_k), data<int>(tile_scheduler_metadata), data<int>(num_splits), s.batch_size,
      s.light_partitions, head_layout, query_lens ? data<int>(*query_lens) : nullptr, group_size,
      static_cast<int>(arguments.q_seq_len), s.num_partitions - s.light_partitions);
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

}  // namespace

std::vector<Tensor> get_mla_metadata(Tensor& seqlens_k, const int64_t num_heads_per_head_k, const int64_t num_heads_k) {
  Plan_arguments arguments{};
  arguments.num_heads_per_head_k = num_heads_per_head_k;
  arguments.num_heads_k = num_heads_k;
  return plan_step(seqlens_k, arguments);
}

namespace {

using Attention_launcher = void (*)(Zarn_fwd_mla_params&, cudaStream_t);

// The query's parts beside q itself: the rope channels of a query given as a pair, and the token
// ranges of flat tokens with their largest count; whether the call is sparse (q [tokens, heads, *],
// the block table the indices of its slots, no lengths).
struct Query_layout {
  Optional_tensor q_pe;
  Optional_tensor cu_seqlens_q;
  int64_t max_seqlen_q;
  bool sparse;
};

// The caller's results and split-KV scratch, where it gives them.
struct Caller_memory {
  const Tensor* out;
  const Tensor* lse;
  Optional_tensor workspace;
};

// Strides of request, token and head: a flat tensor [tokens, heads, *] has no request dimension; a
// sparse call's [tokens, heads, *] has a request of one token each.
Row_strides token_strides(const Tensor& t, const Decode_sizes& s) {
  return s.sparse        ? Row_strides{t.stride(0), 0, t.stride(1)}
         : s.flat_tokens ? Row_strides{0, t.stride(0), t.stride(1)}
                         : Row_strides{t.stride(0), t.stride(1), t.stride(2)};
}

Row_strides row_strides(const Tensor& t) { return {t.stride(0), t.stride(t.dim() - 3), t.stride(t.dim() - 2)}; }

Attention_launcher select_launcher(const ScalarType dtype) {
  return dtype == ScalarType::BFloat16 ? &run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>
                                       : &run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSizeQK>;
}

// Compute capability of q's device once q is known to be a CUDA tensor; before that the only
// device to ask is the current one.
Decode_arguments describe_decode_arguments(const Tensor& q, const Tensor& kcache, const Tensor& vcache,
                                           int64_t head_size_v, const Tensor& seqlens_k,
                                           const Tensor& block_table, double softmax_scale, bool is_causal_,
                                           const Tensor& tile_scheduler_metadata, const Tensor& num_splits,
                                           bool any_page_size, const Optional_tensor& kv_scale,
                                           const Query_layout& layout, const Caller_memory& memory) {
  const Device_facts facts = device_facts(q.is_cuda() ? q.get_device_index() : current_device());
  Decode_arguments a{describe(q), describe(kcache), describe(vcache), describe(seqlens_k), describe(block_table),
                     describe(tile_scheduler_metadata), describe(num_splits)};
  a.head_size_v = head_size_v;
  a.softmax_scale = softmax_scale;
  a.is_causal = is_causal_;
  a.served_device = kDeviceCuda;
  a.capability_major = facts.capability_major;
  a.capability_minor = facts.capability_minor;
  a.multiprocessors = q.is_cuda() ? facts.multiprocessors : -1;
  a.any_page_size = any_page_size;
  a.has_kv_scale = kv_scale.has_value();
  if (kv_scale) a.kv_scale = describe(*kv_scale);
  a.has_q_pe = layout.q_pe.has_value();
  if (layout.q_pe) a.q_pe = describe(*layout.q_pe);
  a.has_cu_seqlens_q = layout.cu_seqlens_q.has_value();
  if (layout.cu_seqlens_q) a.cu_seqlens_q = describe(*layout.cu_seqlens_q);
  a.max_seqlen_q = layout.max_seqlen_q;
  a.has_out = memory.out != nullptr;
  if (memory.out) a.out = describe(*memory.out);
  a.has_lse = memory.lse != nullptr;
  if (memory.lse) a.lse = describe(*memory.lse);
  a.has_workspace = memory.workspace.has_value();
  if (memory.workspace) a.workspace = describe(*memory.workspace);
  a.sparse = layout.sparse;
  return a;
}

// Fills the record and queues the kernels on the current stream, the split-KV scratch in the
// caller's workspace or in one allocation of the caching allocator. The kernels read the query
// where it is and write out and lse in the caller's layout.
void launch_attention(const Tensor& q, const Tensor& kcache, const Tensor& vcache, int64_t head_size_v,
                      const Tensor& seqlens_k, const Tensor& block_table,
                      const Tensor& tile_scheduler_metadata, const Tensor& num_splits, double softmax_scale,
                      const Optional_tensor& kv_scale, const Query_layout& layout, const Decode_sizes& s,
                      bool functional, const Tensor& out, const Tensor& lse,
                      const Optional_tensor& workspace) {
  const Scratch_layout scratch = scratch_layout(s.batch_size, s.num_partitions, s.num_heads_k, s.seqlen_q);
  const Tensor scratch_memory = workspace ? *workspace : new_empty(q, {scratch.bytes()}, ScalarType::Byte);
  float* const lse_accum = data<float>(scratch_memory);
  const Attention_shape shape{s.batch_size, s.seqlen_q, s.head_size, static_cast<int>(head_size_v), s.num_heads_k,
                              s.group_size, s.is_causal, softmax_scale, s.page_block_size, s.num_partitions,
                              s.light_partitions};
  // The rope channels: the pair's second tensor, or a view of q's own (no copy).
  const Tensor q_pe = layout.q_pe ? *layout.q_pe : channels(q, kHeadSizeV, q.size(q.dim() - 1) - kHeadSizeV);
  // lse is [batch, heads, q_seq_len], or token-major [tokens, heads] for flat tokens and a sparse call.
  const Row_strides lse_strides = s.sparse || s.flat_tokens ? token_strides(lse, s)
                                                            : Row_strides{lse.stride(0), lse.stride(2), lse.stride(1)};
  const Attention_buffers buffers{q.data_ptr(),
                                  token_strides(q, s),
                                  kcache.data_ptr(),
                                  row_strides(kcache),
                                  vcache.data_ptr(),
                                  row_strides(vcache),
                                  out.data_ptr(),
                                  token_strides(out, s),
                                  data<float>(lse),
                                  lse_strides,
                                  q_pe.data_ptr(),
                                  token_strides(q_pe, s),
                                  layout.cu_seqlens_q ? data<int>(*layout.cu_seqlens_q) : nullptr,
                                  s.num_tokens,
                                  s.sparse ? nullptr : data<int>(seqlens_k),
                                  data<int>(block_table),
                                  block_table.stride(0),
                                  data<int>(tile_scheduler_metadata),
                                  data<int>(num_splits),
                                  lse_accum,
                                  lse_accum + scratch.lse_floats};
  Zarn_fwd_mla_params params = attention_params(shape, buffers);
  if (kv_scale) params.kv_scale_ptr = data<float>(*kv_scale);
  // The functional form checks its schedule's fingerprint (the registered entry reads no reserved word).
  if (functional) params.head_layout = zarn::head_layout_word(s.seqlen_q, s.num_heads_k, s.flat_tokens);
  if (s.sparse) set_sparse_call(params, s.max_num_blocks_per_seq, s.num_slots, s.packed_cache, s.num_heads_q);
  select_launcher(q.scalar_type())(params, current_stream(q.get_device_index()));
}

// The registered entry and the functional form: checks, allocation of the results, launch.
std::vector<Tensor> decode(const Tensor& q, const Tensor& kcache, const Tensor& vcache,
                               const int64_t head_size_v, const Tensor& seqlens_k, const Tensor& block_table,
                               const double softmax_scale, bool is_causal_, const Tensor& tile_scheduler_metadata,
                               const Tensor& num_splits, bool any_page_size,
                               const Optional_tensor& kv_scale, const Query_layout& layout = {},
                               const Caller_memory& memory = {}) {
  Decode_sizes s;
  raise_failed_check(check_decode_arguments(
      describe_decode_arguments(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                                tile_scheduler_metadata, num_splits, any_page_size, kv_scale, layout, memory),
      s));
  const torch::stable::accelerator::DeviceGuard device_guard{q.get_device_index()};

  // An earlier failure is reported before this call allocates anything (the allocator may clear it).
  if (s.seqlen_q > 0) check_no_pending_cuda_error("mha_fwd_kvcache_mla");
  const ScalarType dtype = q.scalar_type();
  // Flat tokens' and a sparse call's results are token-major.
  const int64_t tokens = s.sparse ? s.batch_size : s.num_tokens;
  const bool token_major = s.flat_tokens || s.sparse;
  const Tensor out = memory.out    ? *memory.out
                     : token_major ? new_empty(q, {tokens, s.num_heads_q, head_size_v}, dtype)
                                   : new_empty(q, {s.batch_size, s.q_seq_len, s.num_heads_q, head_size_v}, dtype);
  const Tensor lse = memory.lse    ? *memory.lse
                     : token_major ? new_empty(q, {tokens, s.num_heads_q}, ScalarType::Float)
                                   : new_empty(q, {s.batch_size, s.num_heads_q, s.q_seq_len}, ScalarType::Float);
  // An empty query has nothing to compute; its grids would be empty launches.
  if (s.seqlen_q > 0 && s.num_tokens > 0)
    launch_attention(q, kcache, vcache, head_size_v, seqlens_k, block_table, tile_scheduler_metadata, num_splits,
                     softmax_scale, kv_scale, layout, s, any_page_size, out, lse, memory.workspace);
  return {out, lse};
}

}  // namespace

std::vector<Tensor> mha_fwd_kvcache_mla(Tensor& q, const Tensor& kcache, const Tensor& vcache_,
                                            const int64_t head_size_v, const Tensor& seqlens_k,
                                            const Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const Tensor& tile_scheduler_metadata,
                                            const Tensor& num_splits, const int64_t /*unknown_param*/) {
  return decode(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                tile_scheduler_metadata, num_splits, false, std::nullopt);
}

namespace {

// The functional planner's counts, as an engine has them.
Plan_arguments counted_plan_arguments(int64_t q_seq_len, int64_t num_heads_q, int64_t num_heads_kv) {
  Plan_arguments arguments{};
  arguments.from_counts = 1;
  arguments.q_seq_len = q_seq_len;
  arguments.num_heads_q = num_heads_q;
  arguments.num_heads_k = num_heads_kv;
  return arguments;
}

// The values are the first 512 channels of every cache row; a cache too narrow for them is passed
// whole and rejected by the shape checks.
Tensor value_view(const Tensor& kv_cache) {
  return kv_cache.dim() > 0 && kv_cache.size(kv_cache.dim() - 1) >= kHeadSizeV ? channels(kv_cache, 0, kHeadSizeV)
                                                                              : kv_cache;
}

}  // namespace

std::tuple<Tensor, Tensor> plan_decoding_step(const Tensor& seqlens_k, const int64_t q_seq_len,
                                                      const int64_t num_heads_q, const int64_t num_heads_kv,
                                                      const Optional_tensor& query_lens) {
  std::vector<Tensor> schedule =
      plan_step(seqlens_k, counted_plan_arguments(q_seq_len, num_heads_q, num_heads_kv), query_lens);
  return {schedule[0], schedule[1]};
}

void plan_decoding_step_into(const Tensor& seqlens_k, const int64_t q_seq_len, const int64_t num_heads_q,
                             const int64_t num_heads_kv, Tensor& tile_scheduler_metadata, Tensor& num_splits,
                             const Optional_tensor& query_lens) {
  plan_step(seqlens_k, counted_plan_arguments(q_seq_len, num_heads_q, num_heads_kv), query_lens,
            Schedule_out{&tile_scheduler_metadata, &num_splits});
}

std::tuple<Tensor, Tensor> attend_paged_cache(const Tensor& q, const Tensor& kv_cache,
                                                      const Tensor& seqlens_k, const Tensor& block_table,
                                                      const Tensor& tile_scheduler_metadata,
                                                      const Tensor& num_splits, const double softmax_scale,
                                                      const bool causal, const Optional_tensor& kv_scale,
                                                      const Optional_tensor& q_pe,
                                                      const Optional_tensor& cu_seqlens_q,
                                                      const int64_t max_seqlen_q) {
  std::vector<Tensor> result = decode(q, kv_cache, value_view(kv_cache), kHeadSizeV, seqlens_k, block_table, softmax_scale,
                                          causal, tile_scheduler_metadata, num_splits, true, kv_scale,
                                          Query_layout{q_pe, cu_seqlens_q, max_seqlen_q});
  return {result[0], result[1]};
}

void attend_paged_cache_into(const Tensor& q, const Tensor& kv_cache, const Tensor& seqlens_k,
                             const Tensor& block_table, const Tensor& tile_scheduler_metadata,
                             const Tensor& num_splits, const double softmax_scale, const bool causal,
                             Tensor& out, Tensor& lse, const Optional_tensor& workspace,
                             const Optional_tensor& kv_scale, const Optional_tensor& q_pe,
                             const Optional_tensor& cu_seqlens_q, const int64_t max_seqlen_q) {
  decode(q, kv_cache, value_view(kv_cache), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal, tile_scheduler_metadata,
         num_splits, true, kv_scale, Query_layout{q_pe, cu_seqlens_q, max_seqlen_q}, Caller_memory{&out, &lse, workspace});
}

namespace {

Plan_arguments sparse_plan_arguments(int64_t num_heads_q) {
  Plan_arguments arguments = counted_plan_arguments(1, num_heads_q, 1);
  arguments.sparse = 1;
  return arguments;
}

}  // namespace

std::tuple<Tensor, Tensor> plan_sparse_step(const Tensor& indices, const int64_t num_heads_q) {
  std::vector<Tensor> schedule = plan_step(indices, sparse_plan_arguments(num_heads_q));
  return {schedule[0], schedule[1]};
}

void plan_sparse_step_into(const Tensor& indices, const int64_t num_heads_q, Tensor& tile_scheduler_metadata,
                           Tensor& num_splits) {
  plan_step(indices, sparse_plan_arguments(num_heads_q), std::nullopt,
            Schedule_out{&tile_scheduler_metadata, &num_splits});
}

std::tuple<Tensor, Tensor> attend_sparse(const Tensor& q, const Tensor& kv_cache, const Tensor& indices,
                                         const Tensor& tile_scheduler_metadata, const Tensor& num_splits,
                                         const double softmax_scale, const Optional_tensor& kv_scale,
                                         const Optional_tensor& q_pe) {
  std::vector<Tensor> result = decode(q, kv_cache, value_view(kv_cache), kHeadSizeV, indices, indices, softmax_scale,
                                      false, tile_scheduler_metadata, num_splits, true, kv_scale,
                                      Query_layout{q_pe, std::nullopt, 0, true});
  return {result[0], result[1]};
}

void attend_sparse_into(const Tensor& q, const Tensor& kv_cache, const Tensor& indices,
                        const Tensor& tile_scheduler_metadata, const Tensor& num_splits, const double softmax_scale,
                        Tensor& out, Tensor& lse, const Optional_tensor& workspace, const Optional_tensor& kv_scale,
                        const Optional_tensor& q_pe) {
  decode(q, kv_cache, value_view(kv_cache), kHeadSizeV, indices, indices, softmax_scale, false, tile_scheduler_metadata,
         num_splits, true, kv_scale, Query_layout{q_pe, std::nullopt, 0, true}, Caller_memory{&out, &lse, workspace});
}

// The rows of each section of the schedule a plan makes with per-request query lengths on a device
// of `multiprocessors` (or, without them, of equal lengths), for zarn_mla.schedule_partitions.
extern "C" void zarn_schedule_sections(int64_t multiprocessors, int64_t num_heads_k, int64_t group_size,
                                       int64_t q_seq_len, int32_t per_request_lengths, int32_t* light, int32_t* heavy) {
  const Schedule_sections sections =
      schedule_sections(multiprocessors, num_heads_k, group_size, q_seq_len, per_request_lengths != 0);
  *light = sections.light;
  *heavy = sections.heavy;
}

// The scratch a call of these sizes needs, for zarn_mla.workspace_size.
extern "C" int64_t zarn_workspace_bytes(int64_t batch_size, int64_t num_partitions, int64_t num_heads_k,
                                        int64_t rows_per_kv_head) {
  return scratch_layout(batch_size, num_partitions, num_heads_k, rows_per_kv_head).bytes();
}
