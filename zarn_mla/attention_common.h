// What the attention kernels share: where a thread block stands and what its partition holds, the
// scales of a call, the named barriers, the paged rows of the cache, the mask, the query's copy and
// its scaling into fp16, the e4m3 widening, and the stores of a finished tile.
#pragma once

#include <cute/tensor.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/array.h>
#include <cutlass/numeric_conversion.h>
#include <cutlass/numeric_types.h>

#include "fragment_order.h"
#include "metadata_plan.h"
#include "paging.h"
#include "query_rows.h"
#include "softmax_math.h"
#include "zarn_mla_params.h"

namespace zarn {

constexpr unsigned kFullWarpMask = 0xffffffffu;

template <typename Element>
__device__ inline uint32_t pack_pair(float lo, float hi) {
  const cutlass::NumericArrayConverter<Element, float, 2, cutlass::FloatRoundStyle::round_to_nearest> convert;
  const cutlass::Array<Element, 2> pair = convert(cutlass::Array<float, 2>{lo, hi});
  return reinterpret_cast<const uint32_t&>(pair);
}

// A named barrier of a kernel's hand-offs: its id as CUTLASS numbers them (NamedBarrier adds its
// reserved 8, so the hardware barriers are 8 to 15) and the threads that reach it, each by arrive
// or by sync.
struct Named_barrier {
  uint32_t id;
  int threads;
  __device__ void arrive() const { cutlass::arch::NamedBarrier::arrive(threads, id); }
  __device__ void sync() const { cutlass::arch::NamedBarrier::sync(threads, id); }
};

// Ids past the last one no kernel may use.
constexpr uint32_t kNamedBarrierIds = 8;

// Barrier `id` of a kernel's scoped enum of ids, `offset` past it (a stage's, a warpgroup's).
template <typename Id>
__device__ __forceinline__ Named_barrier named_barrier(Id id, int threads, int offset = 0) {
  return {static_cast<uint32_t>(id) + offset, threads};
}

// The epilogue's barrier, between the warpgroups that finish a sequence's output (a thread of
// another role never reaches it): CUTLASS's reserved epilogue barrier, hardware id 1.
__device__ __forceinline__ void epilogue_barrier(int threads) {
  cutlass::arch::NamedBarrier::sync(threads, cutlass::arch::ReservedNamedBarriers::EpilogueBarrier);
}

// The previous sequence's epilogue wrote shared memory that this one's products read: its generic
// writes are fenced for the async proxy, and every thread of the block waits for every other.
__device__ __forceinline__ void next_sequence_barrier() {
  cutlass::arch::fence_view_async_shared();
  __syncthreads();
}

// A key stage of a pipeline of kStages: the stage key block n goes to.
template <int kStages>
struct Stage {
  int index;
  __device__ static Stage of_block(int n) { return {n % kStages}; }
};

// The sequence-level plan of one thread block: which key blocks of sequence `batch` it processes
// for which of its query rows (first_row on, a tile's worth, of the request's `rows`), and where
// the result goes.
struct Sequence_work {
  int seqlen_k;
  int block_begin;
  int block_end;
  bool owns_whole_sequence;
  int split_slot;
  int first_token;
  int rows;
  int first_row;
  // A sparse call's cache slots of the request's keys (its block-table row), else null.
  const int* slots;
  __device__ bool has_blocks() const { return block_end > block_begin; }
  __device__ bool split() const { return !owns_whole_sequence; }
  // Whether the tile's row `row` (counted from first_row) is one of the request's.
  __device__ bool has_row(int row) const { return first_row + row < rows; }
};

__device__ __forceinline__ Sequence_work sequence_work(const Zarn_fwd_mla_params& params, const Metadata_row& row,
                                                       int batch, int block_size) {
  Sequence_work w;
  const Request_rows request =
      request_rows(params.cu_seqlens_q_ptr, params.num_tokens, batch, params.seqlen_q, params.group_size);
  w.first_token = request.first_token;
  w.rows = request.rows;
  w.first_row = 0;
  w.slots = params.sparse_topk > 0 ? params.block_table_ptr + batch * params.block_table_batch_stride : nullptr;
  w.seqlen_k = params.sparse_topk > 0 ? params.sparse_topk : params.seqlens_k_ptr[batch];
  w.block_begin = batch == row.start_idx ? row.start_token / block_size : 0;
  const int end = batch == row.last_idx ? row.end_token : w.seqlen_k;
  w.block_end = kv_block_count(end, block_size);
  w.owns_whole_sequence = w.block_begin == 0 && w.block_end == kv_block_count(w.seqlen_k, block_size);
  w.split_slot =
      w.owns_whole_sequence ? 0 : params.num_splits_ptr[batch] + (batch == row.start_idx ? row.start_split_idx : 0);
  return w;
}

// The block's dynamic shared memory as the kernel's storage. The window starts at the 1 KiB
// boundary after the system-reserved area, which the 128-byte swizzle needs; a larger declared
// alignment would pad every kernel's static shared memory in the unit.
template <typename SharedStorage>
__device__ __forceinline__ SharedStorage& shared_storage() {
  extern __shared__ __align__(128) char smem_raw[];
  return *reinterpret_cast<SharedStorage*>(smem_raw);
}

// Where a thread of the attention kernel stands: the KV head of its block, its warpgroup and its
// index in the warpgroup.
struct Tile_position {
  int kv_head;
  int warpgroup;
  int tid;
};

// This thread's position: KV head blockIdx.y (the record's head_ratio is always 1), the warpgroup
// taken from lane 0, so that the compiler knows it uniform across the warp.
template <typename Kernel_traits>
__device__ __forceinline__ Tile_position tile_position() {
  const int warpgroup = __shfl_sync(kFullWarpMask, static_cast<int>(threadIdx.x) / Kernel_traits::kWarpgroupThreads, 0);
  return {static_cast<int>(blockIdx.y), warpgroup, static_cast<int>(threadIdx.x % Kernel_traits::kWarpgroupThreads)};
}

// A thread's running statistics of its kRows query rows: the maxima of the raw scores and the sums
// of the probabilities.
template <int kRows>
struct Row_statistics {
  float max[kRows];
  float sum[kRows];
};

template <int kRows>
__device__ __forceinline__ Row_statistics<kRows> empty_row_statistics() {
  Row_statistics<kRows> rows;
  CUTE_UNROLL
  for (int q = 0; q < kRows; ++q) rows.max[q] = -infinity(), rows.sum[q] = 0.0f;
  return rows;
}

// The scales of a call: the scores' (base 2 and natural) and the values', each times an FP8 cache's
// scale (real = stored x scale), which the kernel folds in instead of multiplying every key (a
// packed cache's scales are per row and group: the loader applies them). The
// values' scale multiplies a whole row's normalised output (a piece's, the combine's merged one),
// so that it overflows only where the result does.
struct Call_scales {
  float log2, natural, value;
};

template <typename Kernel_traits>
__device__ __forceinline__ Call_scales call_scales(const Zarn_fwd_mla_params& params) {
  if constexpr (Kernel_traits::kQuantisedCache && !Kernel_traits::kPackedCache) {
    const float cache = *params.kv_scale_ptr;
    return {within_float_range(params.softmax_scale_log2 * cache), within_float_range(params.softmax_scale * cache),
            cache};
  } else {
    return {params.softmax_scale_log2, params.softmax_scale, 1.0f};
  }
}

// This thread's asynchronous copies are done but for the `later_groups` (0 to 3) groups committed last.
__device__ __forceinline__ void wait_copies(int later_groups) {
  if (later_groups == 3) {
    cute::cp_async_wait<3>();
  } else if (later_groups == 2) {
    cute::cp_async_wait<2>();
  } else if (later_groups == 1) {
    cute::cp_async_wait<1>();
  } else {
    cute::cp_async_wait<0>();
  }
}

// The cache pages of rows `rows` (token offsets within the block) of key block n, a block of the
// piece; -1 past the sequence's end. A page of at least a block's tokens holds the whole block:
// one lookup.
template <int kBlockN, size_t kRows>
__device__ __forceinline__ cute::array<int, kRows> block_pages(const int* block_table, int n, int page_log2,
                                                               int seqlen_k, const cute::array<int, kRows>& rows) {
  constexpr int kBlockLog2 = page_size_log2(kBlockN);
  const int block_page = page_log2 >= kBlockLog2 ? block_table[(n * kBlockN) >> page_log2] : 0;
  cute::array<int, kRows> pages;
  CUTE_UNROLL
  for (size_t i = 0; i < kRows; ++i) {
    const int token = n * kBlockN + rows[i];
    pages[i] = token >= seqlen_k ? -1 : page_log2 >= kBlockLog2 ? block_page : block_table[token >> page_log2];
  }
  return pages;
}

// Whether a sparse call's slot names a row of the cache (-1, and anything else outside it, names none).
__device__ __forceinline__ bool slot_in_cache(int slot, int num_slots) {
  return static_cast<unsigned>(slot) < static_cast<unsigned>(num_slots);
}

// A thread's kRows rows (token offsets within a key block) of sequence `batch` in the paged cache
// of its KV head: their pages through the block table, and where each row starts. A sparse call's
// block-table row lists a cache slot per key instead: its "pages" are those slots.
template <typename CacheElement, int kBlockN, int kRows>
struct Paged_rows {
  using Pages = cute::array<int, kRows>;
  // The call's strides stay in the parameter space, not in registers.
  const Zarn_fwd_mla_params& params;
  const int* block_table;
  int page_log2;
  const CacheElement* keys;
  int seqlen_k;
  cute::array<int, kRows> rows;
  __device__ bool sparse() const { return params.sparse_topk > 0; }
  __device__ Pages pages(int n) const { return block_pages<kBlockN>(block_table, n, sparse() ? 0 : page_log2, seqlen_k, rows); }
  // Whether a looked-up page (a sparse call's slot) names a row: -1 past the sequence's end, and
  // a slot outside the cache, name none. Asked where the row is copied, not at the lookup, so that
  // the lookup's latency hides behind a block.
  __device__ bool names_row(int page) const { return sparse() ? slot_in_cache(page, params.num_slots) : page >= 0; }
  // The first byte of row i of block n, which lies in page `page` (a sparse call's: slot `page`).
  __device__ const uint8_t* row_bytes(int n, int i, int page) const {
    const int64_t offset =
        sparse() ? page_row_offset(page >> page_log2, page, page_log2, params.k_batch_stride, params.k_row_stride)
                 : page_row_offset(page, n * kBlockN + rows[i], page_log2, params.k_batch_stride, params.k_row_stride);
    return reinterpret_cast<const uint8_t*>(keys + offset);
  }
};

// The rows row_of(0 .. kRows - 1) of the thread.
template <typename CacheElement, int kBlockN, int kRows, typename Row_of>
__device__ __forceinline__ Paged_rows<CacheElement, kBlockN, kRows> paged_rows(const Zarn_fwd_mla_params& params,
                                                                               const Tile_position& pos,
                                                                               const Sequence_work& work, int batch,
                                                                               const Row_of& row_of) {
  Paged_rows<CacheElement, kBlockN, kRows> p{params,
                                             params.block_table_ptr + batch * params.block_table_batch_stride,
                                             page_size_log2(params.page_block_size),
                                             static_cast<const CacheElement*>(params.k_ptr) + pos.kv_head * params.k_head_stride,
                                             work.seqlen_k,
                                             {}};
  CUTE_UNROLL
  for (int i = 0; i < kRows; ++i) p.rows[i] = row_of(i);
  return p;
}

// Key blocks, counted from the piece's end, that the mask may touch: its last, which may run past
// the keys, and under a causal mask those some query row may not see (more than the last two for
// tiles of more than 64 query positions); every block of a sparse call, whose slots may name none.
template <bool causal>
__device__ __forceinline__ int masked_block_count(const Zarn_fwd_mla_params& params, const Sequence_work& work,
                                                  int block_n) {
  if (work.slots) return work.block_end - work.block_begin;
  if constexpr (causal) {
    return max(2, causal_masked_blocks(work.seqlen_k, work.rows, params.group_size, work.block_end, block_n));
  } else {
    return 1;
  }
}

// A sparse call's slots of key block n (from the piece's end), as one warp loads them: lane l the
// slots of keys l and l + 32 of the block (-1 past the sequence's end). Loaded before the block's
// products, so that their latency hides behind them; two registers a thread until the mask.
struct Block_slots {
  int low, high;
};

template <int kBlockN>
__device__ __forceinline__ Block_slots load_block_slots(const Sequence_work& work, int n) {
  static_assert(kBlockN == 64, "two keys of the block a lane");
  if (!work.slots) return {0, 0};
  const int key = n * kBlockN + static_cast<int>(threadIdx.x % 32);
  return {key < work.seqlen_k ? work.slots[key] : -1, key + 32 < work.seqlen_k ? work.slots[key + 32] : -1};
}

// Bit j: whether key j of the block names a row of the cache (every bit of a dense call's), by the
// whole warp.
__device__ __forceinline__ uint64_t named_keys(const Zarn_fwd_mla_params& params, const Sequence_work& work,
                                               const Block_slots& slots) {
  if (!work.slots) return ~uint64_t{0};
  const uint32_t low = __ballot_sync(kFullWarpMask, slot_in_cache(slots.low, params.num_slots));
  const uint32_t high = __ballot_sync(kFullWarpMask, slot_in_cache(slots.high, params.num_slots));
  return uint64_t{low} | (uint64_t{high} << 32);
}

// Whether one of masked_block_count's blocks takes the mask: not a sparse call's whose slots all
// name a row (most are), where it would change nothing.
__device__ __forceinline__ bool masks_block(const Sequence_work& work, uint64_t named) {
  return !work.slots || named != ~uint64_t{0};
}

// The scores of keys past the sequence's end, or causal past their query row's last key, or of a
// sparse call's slots that name no row (a 0 bit of `named`, named_keys' of the block), to -inf:
// accumulator value v is the score of key key_of(v) for query row row_of(v).
template <bool causal, typename AccS, typename KeyOf, typename RowOf>
__device__ __forceinline__ void mask_scores(const Zarn_fwd_mla_params& params, const Sequence_work& work, AccS& acc_s,
                                            const KeyOf& key_of, const RowOf& row_of, uint64_t named = ~uint64_t{0}) {
  // The thread's keys lie at fixed offsets from its first (the fragment order's), so one shift by
  // the first's place leaves a test of a constant bit a value.
  const uint64_t thread_named = named >> (key_of(0) % 64);
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_s); ++v) {
    bool masked;
    if constexpr (causal) {
      masked = key_of(v) > causal_key_limit(work.seqlen_k, work.rows, params.group_size, row_of(v));
    } else {
      masked = key_of(v) >= work.seqlen_k;
    }
    if (!((thread_named >> (key_of(v) - key_of(0))) & 1)) masked = true;
    if (masked) acc_s(v) = -infinity();
  }
}

// The first query row of the tile's head in slot `slot` (a sequence of lse, a piece's of lse_accum
// and o_accum), counted in rows of seqlen_q per head.
__device__ __forceinline__ int head_rows(const Zarn_fwd_mla_params& params, const Tile_position& pos, int slot) {
  return (slot * params.num_heads + pos.kv_head) * params.seqlen_q;
}

// Where the log-sum-exp of the request's query row `row` goes: lse for a whole sequence (at the
// row's token and query head), the piece's slot of lse_accum for a split one.
__device__ __forceinline__ float* lse_destination(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                                  const Sequence_work& work, int batch, int row) {
  if (work.split()) return params.lse_accum_ptr + head_rows(params, pos, work.split_slot) + row;
  const Token_head at = row_token_head(work.first_token, pos.kv_head, row, params.group_divmod);
  return params.lse_ptr +
         token_head_offset(params.lse_batch_stride, params.lse_token_stride, params.lse_head_stride, batch, at.token, at.head);
}

// Where the output of the request's query row `row` starts in out.
template <typename Element>
__device__ __forceinline__ Element* output_row(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                               const Sequence_work& work, int batch, int row) {
  const Token_head at = row_token_head(work.first_token, pos.kv_head, row, params.group_divmod);
  return static_cast<Element*>(params.o_ptr) +
         token_head_offset(params.o_batch_stride, params.o_token_stride, params.o_head_stride, batch, at.token, at.head);
}

// A lambda that a kernel runs as a step of its own, inlined as early as a __forceinline__ function
// (left to the optimizer, a large one is inlined late, after passes that then leave the 32-row
// transposed kernel a register short).
#define ZARN_INLINED_LAMBDA __attribute__((always_inline))

// Whether partition `partition`'s row was planned for other lengths or another head layout than
// this call's, by the fingerprint a functional plan writes into its reserved words.
__device__ __forceinline__ bool schedule_is_stale(const Zarn_fwd_mla_params& params, int partition,
                                                  const Metadata_row& row) {
  if (params.head_layout == 0) return false;
  const int* const words = params.tile_scheduler_metadata_ptr + partition * TileSchedulerMetaDataSize;
  const int last = min(row.last_idx, params.batch_size - 1);
  const int lengths = params.sparse_topk > 0
                          ? lengths_fingerprint(Fixed_lengths{params.sparse_topk}, nullptr, nullptr, row.start_idx, last)
                          : lengths_fingerprint(params.seqlens_k_ptr, nullptr, params.cu_seqlens_q_ptr, row.start_idx, last);
  return words[kMarkWord] != kFingerprintMark || words[kLayoutWord] != params.head_layout ||
         words[kLengthsWord] != lengths;
}

// The part of partition blockIdx.z this thread block takes: with two sections (light requests
// first, heavy ones from light_partitions on), a light partition's requests have the tiles of at
// most one token's rows, which its first `lanes` blocks take, and it passes the heavy ones; a heavy
// partition's blocks take all the tiles of its heavy requests and pass the light ones.
struct Partition_part {
  int lanes;
  bool sections;
  bool heavy;
};

template <typename Kernel_traits>
__device__ __forceinline__ Partition_part partition_part(const Zarn_fwd_mla_params& params) {
  const bool sections = params.light_partitions < params.num_partitions;
  const bool heavy = static_cast<int>(blockIdx.z) >= params.light_partitions;
  const int light_lanes = (params.group_size + Kernel_traits::kQueryRows - 1) / Kernel_traits::kQueryRows;
  return {sections && !heavy ? light_lanes : static_cast<int>(gridDim.x), sections, heavy};
}

// fn(batch, work) for each query tile of this block of each sequence of the partition's row that
// its part takes: every lanes-th tile from tile blockIdx.x on.
template <typename Kernel_traits, typename Fn>
__device__ __forceinline__ void for_each_tile(const Zarn_fwd_mla_params& params, const Metadata_row& row,
                                              const Partition_part& part, const Fn& fn) {
  constexpr int kRows = Kernel_traits::kQueryRows;
  for (int batch = row.start_idx; batch <= row.last_idx; ++batch) {
    Sequence_work work = sequence_work(params, row, batch, Kernel_traits::kBlockN);
    if (part.sections && is_heavy_request(work.rows, params.group_size) != part.heavy) continue;
    for (int first_row = static_cast<int>(blockIdx.x) * kRows; first_row < work.rows; first_row += part.lanes * kRows) {
      work.first_row = first_row;
      fn(batch, work);
    }
  }
}

// A stale partition's results, by its first warpgroup: NaN in the log-sum-exp and the output of the
// tiles' rows of each of its sequences (a piece's in lse_accum and o_accum, which the combine
// carries into lse and out). A valid call never gives a NaN log-sum-exp.
template <typename Kernel_traits>
__device__ void write_stale_results(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                    const Metadata_row& row, const Partition_part& part) {
  using Element = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows, kThreads = Kernel_traits::kWarpgroupThreads;
  constexpr int kVDim = Kernel_traits::kVDim;
  if (pos.warpgroup != 0) return;
  const float nan = __int_as_float(0x7fc00000);
  for_each_tile<Kernel_traits>(params, row, part, [&](int batch, const Sequence_work& work) {
    for (int r = pos.tid; r < kRows; r += kThreads)
      if (work.has_row(r)) *lse_destination(params, pos, work, batch, work.first_row + r) = nan;
    const int slot_row = head_rows(params, pos, work.split_slot);
    for (int i = pos.tid; i < kRows * kVDim; i += kThreads) {
      const int r = i / kVDim, c = i % kVDim;
      if (!work.has_row(r)) continue;
      if (work.split()) {
        params.o_accum_ptr[(slot_row + work.first_row + r) * params.d_v + c] = nan;
      } else {
        output_row<Element>(params, pos, work, batch, work.first_row + r)[c] = Element(nan);
      }
    }
  });
}

// body(batch, work) for each query tile this block takes of each sequence of partition blockIdx.z,
// with the protocol's block-wide barrier Hand_offs::next_sequence between two. Every role of a
// kernel runs this loop, so that each reaches the barrier as often as the others; body is a
// ZARN_INLINED_LAMBDA. A stale partition runs none: every role leaves, and write_stale_results
// marks its results.
template <typename Kernel_traits, typename Hand_offs, typename Body>
__device__ __forceinline__ void for_each_sequence(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                                  const Body& body) {
  const Metadata_row row = load_metadata_row(params.tile_scheduler_metadata_ptr, blockIdx.z);
  const Partition_part part = partition_part<Kernel_traits>(params);
  if (partition_is_empty(row, params.batch_size) || static_cast<int>(blockIdx.x) >= part.lanes) return;
  if (schedule_is_stale(params, blockIdx.z, row)) {
    write_stale_results<Kernel_traits>(params, pos, row, part);
    return;
  }
  bool first = true;
  for_each_tile<Kernel_traits>(params, row, part, [&](int batch, const Sequence_work& work) ZARN_INLINED_LAMBDA {
    if (!first) Hand_offs::next_sequence();
    first = false;
    body(batch, work);
  });
}

// Sixteen e4m3 bytes as eight pairs of fp16: bytes 2j and 2j + 1 in word j, the lower byte in
// the lower half. One block of PTX, the halves split before any conversion, so that the eight
// conversions do not wait on one another.
__device__ __forceinline__ void widen_e4m3x16(const uint4& bytes, uint32_t (&wide)[8]) {
  asm("{\n"
      ".reg .b16 h0, h1, h2, h3, h4, h5, h6, h7;\n"
      "mov.b32 {h0, h1}, %8;\n"
      "mov.b32 {h2, h3}, %9;\n"
      "mov.b32 {h4, h5}, %10;\n"
      "mov.b32 {h6, h7}, %11;\n"
      "cvt.rn.f16x2.e4m3x2 %0, h0;\n"
      "cvt.rn.f16x2.e4m3x2 %1, h1;\n"
      "cvt.rn.f16x2.e4m3x2 %2, h2;\n"
      "cvt.rn.f16x2.e4m3x2 %3, h3;\n"
      "cvt.rn.f16x2.e4m3x2 %4, h4;\n"
      "cvt.rn.f16x2.e4m3x2 %5, h5;\n"
      "cvt.rn.f16x2.e4m3x2 %6, h6;\n"
      "cvt.rn.f16x2.e4m3x2 %7, h7;\n"
      "}\n"
      : "=r"(wide[0]), "=r"(wide[1]), "=r"(wide[2]), "=r"(wide[3]), "=r"(wide[4]), "=r"(wide[5]), "=r"(wide[6]),
        "=r"(wide[7])
      : "r"(bytes.x), "r"(bytes.y), "r"(bytes.z), "r"(bytes.w));
}

__device__ __forceinline__ uint32_t larger(uint32_t a, uint32_t b) { return max(a, b); }
__device__ __forceinline__ float larger(float a, float b) { return fmaxf(a, b); }

// The first values of v take the maxima of themselves and the last ones, in halves, until v[0]
// holds the largest of the N, for both arrays at once: a tree, so that few compares wait for the
// one before.
template <int N, typename T>
__device__ __forceinline__ void fold_maxima(T* a, T* b) {
  if constexpr (N > 1) {
    constexpr int kHalf = N / 2;
    CUTE_UNROLL
    for (int i = 0; i < kHalf; ++i) a[i] = larger(a[i], a[i + N - kHalf]), b[i] = larger(b[i], b[i + N - kHalf]);
    fold_maxima<N - kHalf>(a, b);
  }
}

// The bit pattern of the largest magnitude among the bf16 halves of the words (positive floats
// order as integers).
template <int N>
__device__ __forceinline__ uint32_t largest_half_magnitude(const uint32_t (&words)[N]) {
  uint32_t low[N], high[N];
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) high[i] = words[i] & 0x7fff0000u;
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) low[i] = words[i] & 0x7fffu;
  fold_maxima<N>(low, high);
  return max(low[0], high[0] >> 16);
}

// Pairs of bf16 scaled by `up` (a power of two) into pairs of fp16, each step over all the words
// before the next.
template <int N>
__device__ __forceinline__ void scale_bf16_pairs_to_fp16(uint32_t (&words)[N], float up) {
  float low[N], high[N];
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) low[i] = __uint_as_float(words[i] << 16);
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) high[i] = __uint_as_float(words[i] & 0xffff0000u);
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) low[i] *= up, high[i] *= up;
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) words[i] = pack_pair<cutlass::half_t>(low[i], high[i]);
}

// The query tile's rows that exist (row_copied(mi) of the thread's rows mi) into shared memory by
// a warpgroup's tiled 16-byte copies; tQsQ is the thread's partition of the tile, in the element
// type the copies move (the query's bytes, whatever the products take), tcQ its coordinates. Each
// row comes from its token and head, its first kHeadSizeV channels from q and the rest from q_pe.
template <typename Kernel_traits, typename TiledCopy, typename SmemChunks, typename Coordinates, typename Row_copied>
__device__ __forceinline__ void copy_query_rows(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                                const Sequence_work& work, int batch, const TiledCopy& gmem_tiled_copy,
                                                const SmemChunks& tQsQ, const Coordinates& tcQ,
                                                const Row_copied& row_copied) {
  using namespace cute;
  using Element = typename SmemChunks::value_type;
  CUTE_UNROLL
  for (int mi = 0; mi < size<1>(tQsQ); ++mi) {
    if (!row_copied(mi)) continue;
    const int row = work.first_row + get<0>(tcQ(0, mi, 0));
    const Token_head at = row_token_head(work.first_token, pos.kv_head, row, params.group_divmod);
    const Element* const nope = static_cast<const Element*>(params.q_ptr) +
                                token_head_offset(params.q_batch_stride, params.q_token_stride, params.q_head_stride,
                                                  batch, at.token, at.head);
    const Element* const rope = static_cast<const Element*>(params.q_pe_ptr) - kHeadSizeV +
                                token_head_offset(params.q_pe_batch_stride, params.q_pe_token_stride,
                                                  params.q_pe_head_stride, batch, at.token, at.head);
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tQsQ); ++k) {
      const int col = get<1>(tcQ(0, mi, k));
      Tensor src = make_tensor(make_gmem_ptr((col < kHeadSizeV ? nope : rope) + col), make_layout(shape(tQsQ(_, mi, k))));
      cute::copy(gmem_tiled_copy, src, tQsQ(_, mi, k));
    }
  }
}

// The staged output tile to out, by warpgroup 0 in 16-byte rows, each row to its token and head;
// the caller has waited for every warpgroup's part of the tile.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_out_staged_output(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                       const Tile_position& pos, const Sequence_work& work, int batch) {
  using namespace cute;
  using Element = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows;
  constexpr int kVDim = Kernel_traits::kVDim;
  Tensor sO = make_tensor(make_smem_ptr(storage.o_staging), typename Kernel_traits::SmemLayoutO{});
  if (pos.warpgroup == 0) {
    typename Kernel_traits::GmemTiledCopyO gmem_tiled_copy_o;
    auto gmem_thr_copy_o = gmem_tiled_copy_o.get_thread_slice(pos.tid);
    Tensor tOsO = gmem_thr_copy_o.partition_S(sO);
    Tensor tOcO = gmem_thr_copy_o.partition_D(make_identity_tensor(Shape<Int<kRows>, Int<kVDim>>{}));
    CUTE_UNROLL
    for (int mi = 0; mi < size<1>(tOsO); ++mi) {
      const int row = get<0>(tOcO(0, mi, 0));
      if (!work.has_row(row)) continue;
      Element* const o_row = output_row<Element>(params, pos, work, batch, work.first_row + row);
      CUTE_UNROLL
      for (int k = 0; k < size<2>(tOsO); ++k) {
        Tensor dst = make_tensor(make_gmem_ptr(o_row + get<1>(tOcO(0, mi, k))), make_layout(shape(tOsO(_, mi, k))));
        cute::copy(gmem_tiled_copy_o, tOsO(_, mi, k), dst);
      }
    }
  }
}

// The staged float32 piece to its slot of o_accum, by warpgroup 0; the caller has waited for every
// warpgroup's part of the tile.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_out_staged_piece(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                      const Tile_position& pos, const Sequence_work& work) {
  constexpr int kRows = Kernel_traits::kQueryRows;
  constexpr int kVDim = Kernel_traits::kVDim;
  const int tid = pos.tid;
  const float* const staging = storage.o_staging_accum;
  if (pos.warpgroup == 0) {
    float* const o_accum = params.o_accum_ptr;
    const int slot_row = head_rows(params, pos, work.split_slot);
    CUTE_UNROLL
    for (int q = 0; q < kRows / 8; ++q) {
      const int row = tid / 16 + 8 * q;
      if (!work.has_row(row)) continue;
      float* const dst = o_accum + (slot_row + work.first_row + row) * params.d_v;
      CUTE_UNROLL
      for (int j = 0; j < kVDim / 64; ++j) {
        const int col = 4 * (tid % 16) + 64 * j;
        *reinterpret_cast<float4*>(dst + col) = *reinterpret_cast<const float4*>(&staging[accum_staging_index(row, col, kVDim)]);
      }
    }
  }
}

}  // namespace zarn
