// The operator entries' argument checks over plain descriptions of the arguments. The entries, the
// fake kernels (through the C functions zarn_check_*_arguments of the module) and the emulator's
// front all run these, so every front raises the same message for the same fault, in the same order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>

#include "attention_params.h"
#include "metadata_plan.h"
#include "packed_row.h"
#include "paging.h"
#include "zarn_mla_params.h"

extern "C" {

enum Argument_dtype : int32_t {
  kDtypeOther = 0,
  kDtypeBFloat16 = 1,
  kDtypeHalf = 2,
  kDtypeFloat32 = 3,
  kDtypeInt32 = 4,
  kDtypeInt64 = 5,
  kDtypeFloat8E4m3 = 6,  // float8_e4m3fn
  kDtypeUInt8 = 7,
};

enum Argument_device : int32_t { kDeviceOther = 0, kDeviceCpu = 1, kDeviceCuda = 2 };

constexpr int kMaxDescribedRank = 8;

// What the checks read of one tensor. Sizes and strides hold the first kMaxDescribedRank
// dimensions; every check that reads them first requires a smaller rank.
struct Tensor_description {
  int32_t dtype;         // Argument_dtype
  int32_t device;        // Argument_device
  int32_t device_index;  // -1 where the device kind has none
  int32_t rank;
  int32_t contiguous;
  int32_t element_size;  // bytes
  int64_t sizes[kMaxDescribedRank];
  int64_t strides[kMaxDescribedRank];  // elements
  int64_t last_stride;                 // of the last dimension, whatever the rank; 0 without one
  uint64_t storage;                    // base address of the tensor's storage
  int64_t byte_offset;                 // of its first element in the storage
  int64_t elements;                    // whatever the rank
};

struct Decode_arguments {
  Tensor_description q, kcache, vcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits;
  int64_t head_size_v;
  double softmax_scale;
  int32_t is_causal;
  int32_t served_device;     // the device kind this front runs its kernels on
  int32_t capability_major;  // of q's device (the current one if q is not on a served device); -1 unknown
  int32_t capability_minor;
  // The functional form takes pages of any size the kernel does (a power of two from 1 to 256);
  // the registered entry only pages of 64 tokens.
  int32_t any_page_size;
  // The functional form also takes an FP8 (e4m3) cache with its scale, a one-element float32
  // tensor (real = stored x scale); its value where a front can read it without a device
  // synchronisation.
  int32_t has_kv_scale;
  Tensor_description kv_scale;
  int32_t kv_scale_known;
  double kv_scale_value;
  // The functional form's query as a pair (q the first 512 channels of every row, q_pe the 64
  // after them), and as flat tokens: q [tokens, heads, *], request b's tokens
  // [cu_seqlens_q[b], cu_seqlens_q[b + 1]), at most max_seqlen_q of them.
  int32_t has_q_pe;
  Tensor_description q_pe;
  int32_t has_cu_seqlens_q;
  Tensor_description cu_seqlens_q;
  int64_t max_seqlen_q;
  // The functional form's caller-owned results and split-KV scratch (scratch_layout's bytes).
  int32_t has_out;
  Tensor_description out;
  int32_t has_lse;
  Tensor_description lse;
  int32_t has_workspace;
  Tensor_description workspace;
  // Of q's device, which the schedule's sections of flat tokens follow; -1 unknown.
  int64_t multiprocessors;
  // A sparse call: q is [tokens, heads, *] and block_table the indices, int32 [tokens, topk] of
  // cache slots (-1 for none); no seqlens_k (it describes the indices again); one KV head.
  int32_t sparse;
};

struct Plan_arguments {
  Tensor_description seqlens_k;
  // From an engine's counts (the functional form): rows = q_seq_len x num_heads_q / num_heads_k.
  // Otherwise num_heads_per_head_k gives the rows directly.
  int32_t from_counts;
  int64_t q_seq_len;
  int64_t num_heads_q;
  int64_t num_heads_per_head_k;
  int64_t num_heads_k;
  int32_t served_device;
  int64_t multiprocessors;  // of the device that runs the plan; -1 unknown
  // The functional form's per-request query lengths, int32 [batch], at most q_seq_len each.
  int32_t has_query_lens;
  Tensor_description query_lens;
  // The caller's schedule tensors to plan into.
  int32_t has_out;
  Tensor_description tile_scheduler_metadata, num_splits;
  // A sparse plan: seqlens_k describes the indices [tokens, topk], whose values it never reads;
  // one KV head, one query token a sequence.
  int32_t sparse;
};

}  // extern "C"

// The sizes an attention call reads from its arguments, and what it derives from them.
// With flat tokens q_seq_len is the most tokens a request has, and num_tokens q's first size.
struct Decode_sizes {
  int batch_size, q_seq_len, num_heads_q, head_size;
  int max_num_blocks_per_seq, num_blocks, page_block_size, num_heads_k;
  int group_size, seqlen_q, num_partitions;
  bool is_causal;
  bool flat_tokens;
  int num_tokens;
  int light_partitions;  // the schedule's first section (all of it where it has one)
  // A sparse call: batch_size query tokens of one token each, max_num_blocks_per_seq (topk) slots
  // each, out [tokens, heads, 512] and lse [tokens, heads]; the cache's slot count.
  bool sparse;
  int num_slots;
  bool packed_cache;  // uint8 rows of packed FP8 (packed_row.h)
};

struct Plan_sizes {
  int batch_size;
  int64_t seqlen_q;
  int num_partitions;    // rows of the schedule; 0 where the multiprocessor count is unknown
  int light_partitions;  // of them, the first section's (schedule_sections)
  int topk;              // a sparse plan's slots per query token
};

namespace argument_checks {

// PyTorch's text for a failed condition that carries no message of its own.
inline std::string standard_text(const char* condition) {
  return std::string("Expected ") + condition +
         " to be true, but got false.  (Could this error message be improved?  If so, please report an "
         "enhancement request to PyTorch.)";
}

inline const char* device_name(int32_t device) {
  switch (device) {
    case kDeviceCuda: return "CUDA";
    case kDeviceCpu: return "CPU";
    default: return "this front's device";
  }
}

inline std::string device_text(const Tensor_description& t) {
  const char* kind = t.device == kDeviceCuda ? "cuda" : t.device == kDeviceCpu ? "cpu" : "another device";
  return t.device_index >= 0 ? std::string(kind) + ":" + std::to_string(t.device_index) : std::string(kind);
}

template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream s;
  (s << ... << parts);
  return s.str();
}

inline bool has_shape(const Tensor_description& t, std::initializer_list<int64_t> sizes) {
  if (t.rank != static_cast<int32_t>(sizes.size())) return false;
  int d = 0;
  for (int64_t s : sizes)
    if (t.sizes[d++] != s) return false;
  return true;
}

inline bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

// Data address and the strides of dimensions of more than one element in 16-byte units: the
// kernels move rows in 16-byte pieces.
inline bool aligned_for_copies(const Tensor_description& t) {
  constexpr int64_t kAlignment = 16;
  if ((t.storage + static_cast<uint64_t>(t.byte_offset)) % kAlignment != 0) return false;
  for (int d = 0; d + 1 < t.rank && d < kMaxDescribedRank; ++d)
    if (t.sizes[d] > 1 && (t.strides[d] * t.element_size) % kAlignment != 0) return false;
  return true;
}

}  // namespace argument_checks

// The caller's out, lse and workspace of a call whose sizes are checked: on q's device, out in q's
// dtype and lse in float32, shaped as the call returns them (any strides: the kernels write each
// row where its strides put it, out's in 16-byte vectors), and a contiguous workspace of at least
// scratch_layout's bytes.
inline std::string check_caller_memory(const Decode_arguments& a, const Decode_sizes& s) {
  using namespace argument_checks;
  const auto on_q_device = [&](const Tensor_description& t) {
    return t.device == a.served_device && t.device_index == a.q.device_index;
  };
  // Flat tokens' and a sparse call's results are token-major.
  const bool token_major = s.flat_tokens || s.sparse;
  const int64_t tokens = s.sparse ? s.batch_size : s.num_tokens;
  if (a.has_out) {
    const Tensor_description& out = a.out;
    const bool shaped = token_major ? has_shape(out, {tokens, s.num_heads_q, kHeadSizeV})
                                    : has_shape(out, {s.batch_size, s.q_seq_len, s.num_heads_q, kHeadSizeV});
    if (out.dtype != a.q.dtype || !on_q_device(out) || !shaped)
      return text("attend: out must be a tensor of q's dtype on q's device, shaped ",
                  token_major ? "(num_tokens, num_heads, 512)" : "(batch_size, seqlen_q, num_heads, 512)");
    if (out.last_stride != 1 || !aligned_for_copies(out))
      return "attend: out must have a contiguous last dimension, and data and strides in multiples of 16 bytes";
  }
  if (a.has_lse) {
    const Tensor_description& lse = a.lse;
    const bool shaped = token_major ? has_shape(lse, {tokens, s.num_heads_q})
                                    : has_shape(lse, {s.batch_size, s.num_heads_q, s.q_seq_len});
    if (lse.dtype != kDtypeFloat32 || !on_q_device(lse) || !shaped)
      return text("attend: lse must be a float32 tensor on q's device, shaped ",
                  token_major ? "(num_tokens, num_heads)" : "(batch_size, num_heads, seqlen_q)");
  }
  if (a.has_workspace) {
    const Tensor_description& w = a.workspace;
    const int64_t needed = scratch_layout(s.batch_size, s.num_partitions, s.num_heads_k, s.seqlen_q).bytes();
    const int64_t held = w.elements * w.element_size;
    if (!on_q_device(w) || !w.contiguous || (w.storage + static_cast<uint64_t>(w.byte_offset)) % 16 != 0)
      return "attend: workspace must be a contiguous tensor on q's device, its data 16-byte aligned";
    if (held < needed)
      return text("attend: workspace holds ", held, " bytes, the call needs ", needed, " (zarn_mla.workspace_size)");
  }
  return "";
}

// The first failed check of an attention call, in the entry's order, or "" with `sizes` filled.
inline std::string check_decode_arguments(const Decode_arguments& a, Decode_sizes& s) {
  using namespace argument_checks;
  const Tensor_description &q = a.q, &kcache = a.kcache, &vcache = a.vcache, &seqlens_k = a.seqlens_k,
                           &block_table = a.block_table, &metadata = a.tile_scheduler_metadata,
                           &num_splits = a.num_splits;
  const char* served = device_name(a.served_device);
  if (a.capability_major >= 0 && !(a.capability_major == 9 && a.capability_minor == 0)) return standard_text("is_sm90");
  const bool quantised = a.any_page_size && kcache.dtype == kDtypeFloat8E4m3;
  // A sparse call also reads packed FP8 rows, held as uint8.
  s.packed_cache = a.sparse != 0 && kcache.dtype == kDtypeUInt8;
  if (kcache.dtype != q.dtype && !quantised && !s.packed_cache) return "query and key must have the same dtype";
  if (s.packed_cache && q.dtype != kDtypeBFloat16)
    return "attend_sparse: a packed FP8 cache (uint8 rows of 656 bytes) takes a bf16 query";
  if (q.device != a.served_device) return text("q must be on ", served);
  if (kcache.device != a.served_device) return text("kcache must be on ", served);
  if (vcache.device != a.served_device) return text("vcache must be on ", served);
  for (const Tensor_description* t : {&q, &kcache, &vcache})
    if (t->last_stride != 1) return "Input tensor must have contiguous last dimension";
  const Tensor_description &q_pe = a.q_pe, &cu_seqlens_q = a.cu_seqlens_q;
  s.flat_tokens = a.has_cu_seqlens_q != 0;
  s.sparse = a.sparse != 0;
  if (a.has_q_pe) {
    if (q_pe.dtype != q.dtype) return "attend: q_pe must have q's dtype";
    if (q_pe.device != a.served_device) return text("attend: q_pe must be on ", served);
    if (q_pe.last_stride != 1) return "attend: q_pe must have contiguous last dimension";
  }
  if (s.flat_tokens) {
    if (cu_seqlens_q.dtype != kDtypeInt32 || cu_seqlens_q.device != a.served_device || !cu_seqlens_q.contiguous ||
        cu_seqlens_q.rank != 1 || cu_seqlens_q.sizes[0] < 2)
      return text("attend: cu_seqlens_q must be a contiguous int32 tensor of batch_size + 1 entries on ", served);
    if (!fits_int32(a.max_seqlen_q))
      return text("attend: max_seqlen_q must be between 0 and 2^31 - 1, got ", a.max_seqlen_q);
  }
  const char* sparse_indices_shape = "attend_sparse: indices must have shape (num_tokens, topk), a row for each of q's tokens";
  // A sparse call's block table is its indices: one row of topk cache slots per query token.
  const char* table = s.sparse ? "attend_sparse: indices" : "block_table";
  if (block_table.device != a.served_device) return text(table, " must be on ", served);
  if (block_table.dtype != kDtypeInt32) return text(table, " must have dtype torch.int32");
  if (s.sparse && block_table.rank != 2) return sparse_indices_shape;
  if (block_table.last_stride != 1) return text(table, " must have contiguous last dimension");
  if (s.sparse && block_table.sizes[1] < 1) return text("attend_sparse: topk must be positive, got ", block_table.sizes[1]);

  // Sizes are read before the shape checks judge the exact ranks: only as many dimensions as are
  // read need to exist, and each must fit the 32 bits it is read into.
  const char* q_shape = s.sparse        ? "attend_sparse: q must have shape (num_tokens, num_heads, head_size)"
                        : s.flat_tokens ? "attend: with cu_seqlens_q, q must have shape (num_tokens, num_heads, head_size)"
                                        : "q must have shape (batch_size, seqlen_q, num_heads, head_size)";
  const int q_rank = s.flat_tokens || s.sparse ? 3 : 4;
  const char* kcache_shape = "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)";
  const char* block_table_shape = "block_table must have shape (batch_size, max_num_blocks_per_seq)";
  if (q.rank < q_rank) return q_shape;
  if (kcache.rank < 3) return kcache_shape;
  if (block_table.rank < 2) return block_table_shape;
  for (int d = 0; d < q_rank; ++d)
    if (!fits_int32(q.sizes[d])) return text("mha_fwd_kvcache_mla: q's size ", q.sizes[d], " in dimension ", d, " exceeds 2^31 - 1");
  if (a.has_q_pe) {
    bool same_tokens = q_pe.rank == q_rank;
    for (int d = 0; same_tokens && d + 1 < q_rank; ++d) same_tokens = q_pe.sizes[d] == q.sizes[d];
    if (!same_tokens || q.sizes[q_rank - 1] != kHeadSizeV || q_pe.sizes[q_rank - 1] != kHeadSizeQK - kHeadSizeV)
      return text("attend: a query pair is q [..., num_heads, ", kHeadSizeV, "] and q_pe [..., num_heads, ",
                  kHeadSizeQK - kHeadSizeV, "] of the same tokens and heads");
  }
  for (int d = 0; d < 3; ++d)
    if (!fits_int32(kcache.sizes[d]))
      return text("mha_fwd_kvcache_mla: kcache's size ", kcache.sizes[d], " in dimension ", d, " exceeds 2^31 - 1");
  if (!fits_int32(block_table.sizes[1]))
    return text("mha_fwd_kvcache_mla: block_table's width ", block_table.sizes[1], " exceeds 2^31 - 1");
  // A sparse call's requests are its query tokens, one token each.
  s.batch_size = static_cast<int>(s.flat_tokens ? cu_seqlens_q.sizes[0] - 1 : q.sizes[0]);
  s.q_seq_len = static_cast<int>(s.sparse ? 1 : s.flat_tokens ? a.max_seqlen_q : q.sizes[1]);
  s.num_tokens = static_cast<int>(s.sparse ? 1 : s.flat_tokens ? q.sizes[0] : q.sizes[1]);
  s.num_heads_q = static_cast<int>(q.sizes[q_rank - 2]);
  s.head_size = static_cast<int>(q.sizes[q_rank - 1] + (a.has_q_pe ? q_pe.sizes[q_rank - 1] : 0));
  if (s.head_size % 8 != 0) return "head_size should be a multiple of 8";
  if (a.head_size_v % 32 != 0) return "head_size_v should be a multiple of 32";
  s.max_num_blocks_per_seq = static_cast<int>(block_table.sizes[1]);
  s.num_blocks = static_cast<int>(kcache.sizes[0]);
  s.page_block_size = static_cast<int>(kcache.sizes[1]);
  s.num_heads_k = static_cast<int>(kcache.sizes[2]);
  // A three-dimensional cache would have its row width taken for the KV heads.
  if (kcache.rank != 4) return kcache_shape;
  if (s.sparse && s.num_heads_k != 1)
    return text("attend_sparse: the cache must have one KV head, got ", s.num_heads_k);
  if (s.batch_size <= 0) return "batch size must be postive";
  if (s.num_heads_k <= 0) return text("kcache must have at least one KV head, got ", s.num_heads_k);
  if (s.num_heads_q % s.num_heads_k != 0) return "Number of heads in key/value must divide number of heads in query";
  s.group_size = s.num_heads_q / s.num_heads_k;
  s.is_causal = a.is_causal != 0 && s.q_seq_len != 1;
  const int64_t seqlen_q = int64_t(s.q_seq_len) * s.group_size;
  if (seqlen_q > kLargestRowCount)
    return text("mha_fwd_kvcache_mla: ", s.q_seq_len, " query positions x ", s.group_size,
                " query heads per KV head exceed ", kLargestRowCount, " rows");
  s.seqlen_q = static_cast<int>(seqlen_q);

  // The fold views q as four-dimensional, which leaves the folded shape right whenever q's rank is.
  if (q.rank != q_rank) return q_shape;
  if (s.sparse && block_table.sizes[0] != q.sizes[0]) return sparse_indices_shape;
  if (s.packed_cache && !has_shape(kcache, {s.num_blocks, s.page_block_size, s.num_heads_k, zarn::kPackedRowBytes}))
    return text("attend_sparse: a packed FP8 cache must have rows of ", zarn::kPackedRowBytes, " bytes, got ",
                kcache.sizes[3]);
  if (!s.packed_cache && !has_shape(kcache, {s.num_blocks, s.page_block_size, s.num_heads_k, s.head_size}))
    return kcache_shape;
  if (!has_shape(vcache, {s.num_blocks, s.page_block_size, s.num_heads_k, a.head_size_v}))
    return "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)";
  if (!s.sparse) {
    if (!has_shape(block_table, {s.batch_size, s.max_num_blocks_per_seq})) return block_table_shape;
    if (seqlens_k.dtype != kDtypeInt32) return "seqlens_k must have dtype int32";
    if (seqlens_k.device != a.served_device) return text("seqlens_k must be on ", served);
    if (!seqlens_k.contiguous) return "seqlens_k must be contiguous";
    if (!has_shape(seqlens_k, {s.batch_size})) return "seqlens_k must have shape (batch_size)";
  }

  if (metadata.dtype != kDtypeInt32) return "tile_scheduler_metadata must have dtype int32";
  if (metadata.rank < 2 || metadata.sizes[1] != TileSchedulerMetaDataSize)
    return standard_text("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize");
  if (metadata.device != a.served_device) return text("tile_scheduler_metadata must be on ", served);
  if (!metadata.contiguous) return "tile_scheduler_metadata must be contiguous";
  if (num_splits.dtype != kDtypeInt32) return "num_splits must have dtype int32";
  if (num_splits.device != a.served_device) return text("num_splits must be on ", served);
  if (!num_splits.contiguous) return "num_splits must be contiguous";
  if (s.head_size != kHeadSizeQK) return standard_text("head_size == 576");
  if (q.dtype != kDtypeBFloat16 && q.dtype != kDtypeHalf) return "Unsupported tensor dtype for query";
  if (s.packed_cache && a.has_kv_scale)
    return "attend_sparse: a packed FP8 cache carries its own scales, one per 128 channels of a row: pass no kv_scale";
  if (quantised && !a.has_kv_scale) return "mha_fwd_kvcache_mla: an FP8 (e4m3) kv_cache needs kv_scale";
  if (!quantised && a.has_kv_scale) return "mha_fwd_kvcache_mla: kv_scale is for an FP8 (e4m3) kv_cache only";
  if (a.has_kv_scale) {
    const Tensor_description& scale = a.kv_scale;
    if (scale.dtype != kDtypeFloat32) return "mha_fwd_kvcache_mla: kv_scale must have dtype float32";
    if (scale.elements != 1) return text("mha_fwd_kvcache_mla: kv_scale must hold one element, got ", scale.elements);
    if (scale.device != a.served_device || scale.device_index != q.device_index)
      return text("mha_fwd_kvcache_mla: kv_scale must be on q's device ", device_text(q), ", found it on ", device_text(scale));
    if (a.kv_scale_known && !(std::isfinite(a.kv_scale_value) && a.kv_scale_value > 0))
      return text("mha_fwd_kvcache_mla: kv_scale must be finite and positive, got ", a.kv_scale_value);
  }

  // What the launchers would end the process for, and what would fault the device.
  if (a.head_size_v != kHeadSizeV) return text("mha_fwd_kvcache_mla: head_size_v must be ", kHeadSizeV, ", got ", a.head_size_v);
  if (vcache.storage != kcache.storage || vcache.byte_offset != kcache.byte_offset)
    return text("mha_fwd_kvcache_mla: vcache_ must be a view of kcache's data (the values are the first ", kHeadSizeV,
                " channels of every key row)");
  if (a.any_page_size && zarn::page_size_log2(s.page_block_size) < 0)
    return text("mha_fwd_kvcache_mla: pages must hold a power of two from 1 to ", zarn::kLargestPageSize,
                " tokens, got ", s.page_block_size);
  if (!a.any_page_size && s.page_block_size != kKvBlockSize)
    return text("mha_fwd_kvcache_mla: pages must hold ", kKvBlockSize, " tokens, got ", s.page_block_size);
  const int64_t num_partitions = metadata.sizes[0];
  // Flat tokens are planned in two sections where the longest query has more query tiles than one
  // token's rows; each section's partitions bound the pieces of its sequences.
  Schedule_sections sections{static_cast<int>(std::min<int64_t>(num_partitions, INT32_MAX)), 0};
  if (s.sparse && a.multiprocessors > 0) {
    const int planned = planner_partitions(a.multiprocessors, 1, s.group_size);
    if (num_partitions != planned)
      return text("attend_sparse: tile_scheduler_metadata has ", num_partitions, " rows; plan_sparse on q's device makes ",
                  planned, " for ", s.num_heads_q, " heads");
  }
  if (s.flat_tokens && a.multiprocessors > 0) {
    sections = schedule_sections(a.multiprocessors, s.num_heads_k, s.group_size, s.q_seq_len);
    if (num_partitions != sections.rows())
      return text("attend: tile_scheduler_metadata has ", num_partitions, " rows; plan(..., query_lens=...) on q's device ",
                  "makes ", sections.rows(), " for this head layout and max_seqlen_q");
  }
  const int64_t largest_section = std::max(sections.light, sections.heavy);
  if (num_partitions < 1 || largest_section > kLargestSplitCount)
    return text("mha_fwd_kvcache_mla: tile_scheduler_metadata must have 1 to ", kLargestSplitCount, " rows, got ",
                s.flat_tokens ? largest_section : num_partitions);
  s.num_partitions = static_cast<int>(num_partitions);
  s.light_partitions = sections.light;
  for (const Tensor_description* t : {&kcache, &vcache, &seqlens_k, &block_table, &metadata, &num_splits})
    if (t->device_index != q.device_index)
      return text("mha_fwd_kvcache_mla: every tensor must be on q's device ", device_text(q), ", found one on ",
                  device_text(*t));
  if (num_splits.rank != 1 || num_splits.sizes[0] != int64_t(s.batch_size) + 1)
    return text("mha_fwd_kvcache_mla: num_splits must have batch_size + 1 = ", int64_t(s.batch_size) + 1,
                " entries, got ", num_splits.rank == 1 ? num_splits.sizes[0] : -1);
  if (!aligned_for_copies(q)) return "mha_fwd_kvcache_mla: q's data and strides must be multiples of 16 bytes";
  if (a.has_q_pe && !aligned_for_copies(q_pe)) return "attend: q_pe's data and strides must be multiples of 16 bytes";
  for (const Tensor_description* t : {&q_pe, &cu_seqlens_q})
    if ((t == &q_pe ? a.has_q_pe : a.has_cu_seqlens_q) && t->device_index != q.device_index)
      return text("mha_fwd_kvcache_mla: every tensor must be on q's device ", device_text(q), ", found one on ",
                  device_text(*t));
  if (!aligned_for_copies(kcache)) return "mha_fwd_kvcache_mla: kcache's data and strides must be multiples of 16 bytes";
  // The kernels scale scores by the float scale and by its base-2 multiple: both must be finite
  // and positive in float32.
  if (!std::isfinite(a.softmax_scale) || a.softmax_scale <= 0.0)
    return text("mha_fwd_kvcache_mla: softmax_scale must be finite and positive, got ", a.softmax_scale);
  const float scale = static_cast<float>(a.softmax_scale);
  const float scale_log2 = zarn::softmax_scale_log2(a.softmax_scale);
  if (scale == 0.0f || scale_log2 == 0.0f)
    return text("mha_fwd_kvcache_mla: softmax_scale ", a.softmax_scale,
                " is too small: the kernels scale scores in float32, where it rounds to 0");
  if (!std::isfinite(scale) || !std::isfinite(scale_log2))
    return text("mha_fwd_kvcache_mla: softmax_scale ", a.softmax_scale,
                " is too large: the kernels scale scores by it times log2(e) in float32, where that overflows");
  // A sparse call's slots are indexed in 32 bits.
  const int64_t num_slots = int64_t(s.num_blocks) * s.page_block_size;
  if (s.sparse && num_slots > std::numeric_limits<int32_t>::max())
    return text("attend_sparse: the cache's ", s.num_blocks, " pages x ", s.page_block_size,
                " tokens exceed 2^31 - 1 slots");
  s.num_slots = static_cast<int>(std::min<int64_t>(num_slots, std::numeric_limits<int32_t>::max()));
  // The kernels index the scratch buffers in 32 bits.
  const int64_t accum_elements = int64_t(s.batch_size + s.num_partitions) * s.num_heads_k * s.seqlen_q * a.head_size_v;
  if (accum_elements >= (int64_t(1) << 31))
    return text("mha_fwd_kvcache_mla: (batch_size + ", s.num_partitions, " partitions) x ", s.num_heads_k, " heads x ",
                s.seqlen_q, " rows x ", a.head_size_v, " columns of partial results exceed 2^31 elements");
  return check_caller_memory(a, s);
}

// The caller's schedule tensors of a plan, `rows` [rows, 8] and num_splits [batch_size + 1]: contiguous
// int32 on the device of `on` (the lengths, or a sparse plan's indices).
inline std::string check_schedule_out(const Plan_arguments& a, const Plan_sizes& s, const char* entry, const char* on) {
  using namespace argument_checks;
  const Tensor_description& t = a.seqlens_k;
  const auto fits = [&](const Tensor_description& d, std::initializer_list<int64_t> shape) {
    return d.dtype == kDtypeInt32 && d.device == t.device && d.device_index == t.device_index && d.contiguous &&
           has_shape(d, shape);
  };
  const int64_t rows = s.num_partitions > 0 ? s.num_partitions : a.tile_scheduler_metadata.sizes[0];
  if (!fits(a.tile_scheduler_metadata, {rows, TileSchedulerMetaDataSize}) || !fits(a.num_splits, {s.batch_size + 1}))
    return text(entry, ": out must be contiguous int32 tensors (tile_scheduler_metadata [",
                s.num_partitions > 0 ? text(rows) : "partitions", ", ", TileSchedulerMetaDataSize, "], num_splits [",
                s.batch_size + 1, "]) on ", on, "'s device");
  return "";
}

// The first failed check of a sparse plan, or "" with `sizes` filled.
inline std::string check_sparse_plan_arguments(const Plan_arguments& a, Plan_sizes& s) {
  using namespace argument_checks;
  const Tensor_description& indices = a.seqlens_k;
  if (indices.device != a.served_device) return text("plan_sparse: indices must be on ", device_name(a.served_device));
  if (indices.dtype != kDtypeInt32) return "plan_sparse: indices must have dtype torch.int32";
  if (indices.rank != 2 || indices.sizes[0] < 1 || !fits_int32(indices.sizes[0]))
    return "plan_sparse: indices must have shape (num_tokens, topk), with 1 to 2^31 - 1 tokens";
  if (indices.sizes[1] < 1 || !fits_int32(indices.sizes[1]))
    return text("plan_sparse: topk must be between 1 and 2^31 - 1, got ", indices.sizes[1]);
  if (a.num_heads_q < 1 || a.num_heads_q > kLargestRowCount)
    return text("plan_sparse: num_heads_q must be between 1 and ", kLargestRowCount, ", got ", a.num_heads_q);
  s.batch_size = static_cast<int>(indices.sizes[0]);
  s.topk = static_cast<int>(indices.sizes[1]);
  s.seqlen_q = a.num_heads_q;
  // The walk counts the whole step's key blocks in 32 bits.
  const int64_t cost = int64_t(s.batch_size) * (zarn::kv_block_count(s.topk, kKvBlockSize) + kSplitOverheadBlocks);
  if (cost > std::numeric_limits<int32_t>::max())
    return text("plan_sparse: ", s.batch_size, " tokens x ", s.topk, " slots exceed the planner's 2^31 - 1 blocks");
  s.num_partitions = s.light_partitions = 0;
  if (a.multiprocessors >= 0) {
    s.num_partitions = s.light_partitions = planner_partitions(a.multiprocessors, 1, a.num_heads_q);
    if (s.num_partitions <= 0)
      return text("plan_sparse: ", zarn::query_tiles(a.num_heads_q), " query tiles of 64 rows need more thread blocks",
                  " per partition than the ", a.multiprocessors, " multiprocessors of device ", device_text(indices));
  }
  return a.has_out ? check_schedule_out(a, s, "plan_sparse", "indices") : "";
}

// The first failed check of a planning call, or "" with `sizes` filled.
inline std::string check_plan_arguments(const Plan_arguments& a, Plan_sizes& s) {
  using namespace argument_checks;
  if (a.sparse) return check_sparse_plan_arguments(a, s);
  int64_t rows = a.num_heads_per_head_k;
  if (a.from_counts) {
    // Each count is bounded before the product is taken.
    if (a.num_heads_k <= 0 || !fits_int32(a.num_heads_k) || !fits_int32(a.num_heads_q) || !fits_int32(a.q_seq_len) ||
        a.num_heads_q % a.num_heads_k != 0)
      return text("plan: num_heads_kv must be positive and divide num_heads_q, and q_seq_len and num_heads_q must be "
                  "between 0 and 2^31 - 1; got q_seq_len ", a.q_seq_len, ", num_heads_q ", a.num_heads_q,
                  ", num_heads_kv ", a.num_heads_k);
    rows = a.q_seq_len * (a.num_heads_q / a.num_heads_k);
  }
  const Tensor_description& t = a.seqlens_k;
  if (t.device != a.served_device) return text("seqlens_k must be on ", device_name(a.served_device));
  if (!t.contiguous) return standard_text("seqlens_k.is_contiguous()");
  if (t.dtype != kDtypeInt32) return standard_text("seqlens_k.dtype() == torch::kInt32");
  if (t.rank < 1 || t.sizes[0] <= 0) return "get_mla_metadata: seqlens_k must hold at least one sequence";
  if (t.sizes[0] >= MaxBatchSize)
    return text("get_mla_metadata: a batch holds at most ", MaxBatchSize - 1, " sequences, got ", t.sizes[0]);
  if (a.num_heads_k <= 0) return text("get_mla_metadata: num_heads_k must be positive, got ", a.num_heads_k);
  if (!fits_int32(a.num_heads_k)) return text("get_mla_metadata: num_heads_k must be below 2^31, got ", a.num_heads_k);
  if (rows <= 0 || rows > kLargestRowCount)
    return text("get_mla_metadata: num_heads_per_head_k must be between 1 and ", kLargestRowCount, ", got ", rows);
  s.batch_size = static_cast<int>(t.sizes[0]);
  s.seqlen_q = rows;
  if (a.has_query_lens) {
    const Tensor_description& lens = a.query_lens;
    if (lens.dtype != kDtypeInt32 || lens.device != a.served_device || lens.device_index != t.device_index ||
        !lens.contiguous || !has_shape(lens, {s.batch_size}))
      return text("plan: query_lens must be a contiguous int32 tensor of one length per sequence (", s.batch_size,
                  ") on seqlens_k's device");
  }
  // With per-request query lengths the first section's thread blocks take a token's rows at once.
  const int64_t lane_rows = a.has_query_lens ? a.num_heads_q / a.num_heads_k : rows;
  s.num_partitions = s.light_partitions = 0;
  if (a.multiprocessors >= 0) {
    const int tiles = zarn::query_tiles(lane_rows);
    const Schedule_sections sections = schedule_sections(a.multiprocessors, a.num_heads_k, lane_rows,
                                                         a.has_query_lens ? a.q_seq_len : 1, a.has_query_lens);
    s.num_partitions = sections.rows();
    s.light_partitions = sections.light;
    // The heavy section's thread blocks take all the query tiles of the longest query.
    const bool heavy_too_wide = a.has_query_lens && zarn::is_heavy_request(rows, static_cast<int>(lane_rows)) &&
                                sections.heavy <= 0;
    if (s.light_partitions <= 0 || heavy_too_wide) {
      const int widest = heavy_too_wide ? zarn::query_tiles(rows) : tiles;
      return text("get_mla_metadata: ", a.num_heads_k, " KV heads x ", widest, " query tiles of 64 rows need ",
                  a.num_heads_k * widest, " thread blocks per partition, more than the ", a.multiprocessors,
                  " multiprocessors of device ", device_text(t));
    }
  }
  return a.has_out ? check_schedule_out(a, s, "plan", "seqlens_k") : "";
}

// The C forms, for callers that describe their arguments from elsewhere (the fake kernels): 0 when
// every check passes, with the sizes in `sizes` where it is not null; else 1 with the message in
// `message` (cut to `capacity` bytes).
inline int copy_check_message(const std::string& m, char* message, int capacity) {
  if (m.empty()) return 0;
  if (capacity > 0) {
    const size_t n = std::min(m.size(), static_cast<size_t>(capacity - 1));
    m.copy(message, n);
    message[n] = '\0';
  }
  return 1;
}

// Defines prefix_check_decode_arguments and prefix_check_plan_arguments in a shared object.
#define ZARN_ARGUMENT_CHECK_EXPORTS(prefix)                                                                \
  extern "C" int prefix##_check_decode_arguments(const Decode_arguments* arguments, Decode_sizes* sizes,     \
                                                 char* message, int capacity) {                             \
    Decode_sizes local;                                                                                      \
    return copy_check_message(check_decode_arguments(*arguments, sizes ? *sizes : local), message, capacity); \
  }                                                                                                          \
  extern "C" int prefix##_check_plan_arguments(const Plan_arguments* arguments, Plan_sizes* sizes,           \
                                               char* message, int capacity) {                               \
    Plan_sizes local;                                                                                        \
    return copy_check_message(check_plan_arguments(*arguments, sizes ? *sizes : local), message, capacity);   \
  }
