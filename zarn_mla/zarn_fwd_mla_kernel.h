// The split-KV attention kernel, the split combine kernel and their launchers. Instantiated once
// per element type, in zarn_fwd_mla_bf16_sm90.cu and zarn_fwd_mla_fp16_sm90.cu.
#pragma once

#include <cute/tensor.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/arch/reg_reconfig.h>
#include <cutlass/array.h>
#include <cutlass/numeric_conversion.h>
#include <cutlass/numeric_types.h>

#include "fragment_order.h"
#include "metadata_plan.h"
#include "paging.h"
#include "softmax_math.h"
#include "transposed_fragments.h"
#include "zarn_check.h"
#include "zarn_fwd_mla_traits.h"
#include "zarn_mla_params.h"

namespace zarn {

// Named barriers between the warpgroups, as CUTLASS numbers them: NamedBarrier adds its 8
// reserved ids, so the hardware barriers are 8 to 15. A stage's tile and its release have a
// barrier per stage, so that one side may run a block ahead of the other.
enum Hand_off_barrier : uint32_t {
  kValuesRead = 0,         // 16-bit caches
  kProbabilitiesRead = 0,  // FP8 caches
  kProbabilitiesReady = 1,
  kRowStatsReady = 2,
  kTileReady = 3,     // and 4
  kStageFree = 5,     // and 6
  kFactorsReady = 7,
};

constexpr unsigned kFullWarpMask = 0xffffffffu;

template <typename Element>
__device__ inline uint32_t pack_pair(float lo, float hi) {
  const cutlass::NumericArrayConverter<Element, float, 2, cutlass::FloatRoundStyle::round_to_nearest> convert;
  const cutlass::Array<Element, 2> pair = convert(cutlass::Array<float, 2>{lo, hi});
  return reinterpret_cast<const uint32_t&>(pair);
}

// The sequence-level plan of one thread block: which key blocks of sequence `batch` it processes
// and where the result goes.
struct Sequence_work {
  int seqlen_k;
  int block_begin;
  int block_end;
  bool owns_whole_sequence;
  int split_slot;
};

// A partition's row of the schedule: its first and last sequence, the token it starts at in the
// first and ends before in the last, and the first's split slot.
struct Partition_span {
  int start_idx;
  int start_token;
  int last_idx;
  int end_token;
  int start_split_idx;
  __device__ bool empty(const Zarn_fwd_mla_params& params) const {
    return start_idx >= params.batch_size || start_idx > last_idx;
  }
};

__device__ __forceinline__ Partition_span partition_span(const Zarn_fwd_mla_params& params, int partition) {
  const int* row_words = params.tile_scheduler_metadata_ptr + partition * TileSchedulerMetaDataSize;
  const int4 words = *reinterpret_cast<const int4*>(row_words);
  return {words.x, words.y, words.z, words.w, row_words[kStartSplitIdxWord]};
}

__device__ __forceinline__ Sequence_work sequence_work(const Zarn_fwd_mla_params& params, const Partition_span& span,
                                                       int batch, int block_size) {
  Sequence_work w;
  w.seqlen_k = params.seqlens_k_ptr[batch];
  w.block_begin = batch == span.start_idx ? span.start_token / block_size : 0;
  const int end = batch == span.last_idx ? span.end_token : w.seqlen_k;
  w.block_end = kv_block_count(end, block_size);
  w.owns_whole_sequence = w.block_begin == 0 && w.block_end == kv_block_count(w.seqlen_k, block_size);
  w.split_slot =
      w.owns_whole_sequence ? 0 : params.num_splits_ptr[batch] + (batch == span.start_idx ? span.start_split_idx : 0);
  return w;
}

// Where a thread of the attention kernel stands: the query tile and head of its block, its
// warpgroup and its index in the warpgroup.
struct Tile_position {
  int head;
  int kv_head;
  int first_row;
  int warpgroup;
  int tid;
};

// This thread's position: query tile blockIdx.x of head blockIdx.y (the warpgroup taken from lane 0,
// so that the compiler knows it uniform across the warp).
template <typename Kernel_traits>
__device__ __forceinline__ Tile_position tile_position(const Zarn_fwd_mla_params& params) {
  const int head = blockIdx.y;
  const int warpgroup = __shfl_sync(kFullWarpMask, static_cast<int>(threadIdx.x) / Kernel_traits::kWarpgroupThreads, 0);
  return {head, head / params.head_ratio, static_cast<int>(blockIdx.x) * Kernel_traits::kQueryRows, warpgroup,
          static_cast<int>(threadIdx.x % Kernel_traits::kWarpgroupThreads)};
}

// A thread's statistics of its two rows (r0 and r0 + 8): the running maximum of the raw scores
// and the running sum of the probabilities.
struct Row_state {
  float max[2];
  float sum[2];
};

__device__ inline Row_state empty_rows() { return {{-infinity(), -infinity()}, {0.0f, 0.0f}}; }

// The barrier protocol between the warpgroups, in one place. Per sequence, key blocks last first,
// and per key block n in stage n % 2:
//   publish / wait      the loader (warpgroup 1, or an FP8 cache's warpgroup 2) arrives at
//   _tile(stage)        named barrier 3 + stage once block n has landed in shared memory (and is
//                       fenced); warpgroup 0 waits there before its scores. Warpgroup 1's arrival
//                       also says that it has read block n + 1's P and rescale factors, which
//                       warpgroup 0 is about to overwrite.
//   publish / wait      warpgroup 0 arrives at named barrier 7 once the rescale factors of block n
//   _factors            are in shared memory, before its exponentials; warpgroup 1 waits there and
//                       rescales its half of the output meanwhile.
//   publish / wait      warpgroup 0 arrives at named barrier 1 once P of block n is in shared
//   _probabilities      memory; warpgroup 1 waits there to read it.
//   publish / wait      once their products of block n are done, for blocks with a block n - 2 to
//   _stage_free(stage)  load into the stage: a 16-bit cache's warpgroup 0 arrives at named barrier
//                       5 + stage, and warpgroup 1 waits there and copies block n - 2's values of
//                       warpgroup 0's half into the stage; with an FP8 cache both arrive, and the
//                       loader waits there and stores block n - 2.
//   values_read         16-bit caches: warpgroup 1 alone (named barrier 0), once its own products
//                       of block n are done: then block n - 2's values of its half go into the stage.
//   query_issued        FP8 caches, the block barrier once a sequence: warpgroup 1 has issued the
//                       query's copies before the loader issues its first loads.
//   publish / wait      FP8 caches: warpgroup 1 arrives at named barrier 0 once the query tile has
//   _query_landed,      landed (and a bf16 query is scaled), and once it has read the P and the
//   _probabilities_read rescale factors of each block but the last; warpgroup 0 waits there before
//                       its first scores, and before it overwrites them with the next block's
//                       (with a 16-bit cache, warpgroup 1's tile says so).
// A 16-bit cache's block n - 2 key-only columns go into the stage once block n's P is published.
// So block n - 1 is in flight while block n is consumed, and block n - 2 follows as soon as the
// readers of each part of block n's stage are done, whether or not block n - 1 has landed. The FP8
// loader holds block n - 1 in its registers while it waits, and block n - 2 is on its way into L2.
// After the last block, named barrier 2
// hands over the row statistics. The epilogues reuse the loop's shared memory between two block
// barriers, and the next sequence starts behind a fence of the epilogue's writes and one more.
template <typename Kernel_traits>
struct Warpgroup_hand_offs {
  // Threads of a barrier between two warpgroups, and of the stage's release (all of the block's).
  static constexpr int kPair = 2 * Kernel_traits::kWarpgroupThreads;
  static constexpr int kThreads = Kernel_traits::kThreads;
  static __device__ void next_sequence() {
    // The previous sequence's epilogue wrote shared memory that this one's MMAs read (the
    // padded query rows are not copied again): its generic writes are fenced for the async proxy.
    cutlass::arch::fence_view_async_shared();
    __syncthreads();
  }
  static __device__ void publish_tile(int stage) { cutlass::arch::NamedBarrier::arrive(kPair, kTileReady + stage); }
  static __device__ void wait_tile(int stage) { cutlass::arch::NamedBarrier::sync(kPair, kTileReady + stage); }
  static __device__ void publish_factors() { cutlass::arch::NamedBarrier::arrive(kPair, kFactorsReady); }
  static __device__ void wait_factors() { cutlass::arch::NamedBarrier::sync(kPair, kFactorsReady); }
  static __device__ void publish_probabilities() { cutlass::arch::NamedBarrier::arrive(kPair, kProbabilitiesReady); }
  static __device__ void wait_probabilities() { cutlass::arch::NamedBarrier::sync(kPair, kProbabilitiesReady); }
  static __device__ void publish_stage_free(int stage) { cutlass::arch::NamedBarrier::arrive(kThreads, kStageFree + stage); }
  static __device__ void wait_stage_free(int stage) { cutlass::arch::NamedBarrier::sync(kThreads, kStageFree + stage); }
  // Warpgroup 1 alone: all its warps are done reading the stage.
  static __device__ void values_read() { cutlass::arch::NamedBarrier::sync(Kernel_traits::kWarpgroupThreads, kValuesRead); }
  static __device__ void publish_query_landed() { cutlass::arch::NamedBarrier::arrive(kPair, kProbabilitiesRead); }
  static __device__ void wait_query_landed() { cutlass::arch::NamedBarrier::sync(kPair, kProbabilitiesRead); }
  static __device__ void publish_probabilities_read() { cutlass::arch::NamedBarrier::arrive(kPair, kProbabilitiesRead); }
  static __device__ void wait_probabilities_read() { cutlass::arch::NamedBarrier::sync(kPair, kProbabilitiesRead); }
  // FP8 caches, every warpgroup once a sequence: warpgroup 1 has issued the query's copies, which
  // so go to HBM ahead of the key blocks'.
  static __device__ void query_issued() { __syncthreads(); }
  static __device__ void publish_row_stats() { cutlass::arch::NamedBarrier::arrive(kPair, kRowStatsReady); }
  static __device__ void wait_row_stats() { cutlass::arch::NamedBarrier::sync(kPair, kRowStatsReady); }
  static __device__ void epilogue_boundary() { __syncthreads(); }
};

// The scales of a call: the scores' (base 2 and natural) and the values', each times an FP8 cache's
// scale (real = stored x scale), which the kernel folds in instead of multiplying every key.
struct Call_scales {
  float log2, natural, value;
};

template <typename Kernel_traits>
__device__ __forceinline__ Call_scales call_scales(const Zarn_fwd_mla_params& params) {
  if constexpr (Kernel_traits::kQuantisedCache) {
    const float cache = *params.kv_scale_ptr;
    return {params.softmax_scale_log2 * cache, params.softmax_scale * cache, cache};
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

// The scores of keys past the sequence's end, or causal past their query row's last key, to
// -inf: accumulator value v is the score of key key_of(v) for query row row_of(v).
template <bool causal, typename AccS, typename KeyOf, typename RowOf>
__device__ __forceinline__ void mask_scores(const Zarn_fwd_mla_params& params, const Sequence_work& work, AccS& acc_s,
                                            const KeyOf& key_of, const RowOf& row_of) {
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_s); ++v) {
    bool masked;
    if constexpr (causal) {
      masked = key_of(v) > causal_key_limit(work.seqlen_k, params.seqlen_q, params.group_size, row_of(v));
    } else {
      masked = key_of(v) >= work.seqlen_k;
    }
    if (masked) acc_s(v) = -infinity();
  }
}

template <typename AccO>
__device__ __forceinline__ void scale_rows(AccO& acc_o, float r0_factor, float r8_factor) {
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_o); ++v) acc_o(v) *= fragment_row_half(v) == 0 ? r0_factor : r8_factor;
}

// Whether some thread of the warp has a rescale factor other than 1 (the warp's branch is uniform).
__device__ __forceinline__ bool rescales_rows(float r0_factor, float r8_factor) {
  return __any_sync(kFullWarpMask, r0_factor != 1.0f || r8_factor != 1.0f);
}

// Warpgroup 1's half of the output by block n's rescale factors, unless they are all 1 in the warp.
template <typename AccO>
__device__ __forceinline__ void rescale_value_rows(AccO& acc_o, const float2& factor) {
  if (rescales_rows(factor.x, factor.y)) scale_rows(acc_o, factor.x, factor.y);
}

// O += P x V for this warpgroup's 256 value columns of key stage `stage`, issued; wait_value_product
// waits for it.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void issue_value_product(SharedStorage& storage, const Tile_position& pos,
                                                    TiledMmaO& tiled_mma_o, PFragment& tOrP, AccO& acc_o, int stage) {
  using namespace cute;
  // V is the key stage's bytes read by value column and token.
  auto thr_mma_o = tiled_mma_o.get_thread_slice(pos.tid);
  Tensor sV = make_tensor(make_smem_ptr(storage.k_tiles[stage]), typename Kernel_traits::SmemLayoutV{});
  Tensor tOrV = thr_mma_o.partition_fragment_B(
      local_tile(sV, Shape<Int<Kernel_traits::kVHalf>, Int<Kernel_traits::kBlockN>>{}, make_coord(pos.warpgroup, _0{})));
  // P is the register A operand: its writes must be done before the arrive, and it must not be
  // reused before the wait.
  warpgroup_fence_operand(tOrP);
  warpgroup_fence_operand(acc_o);
  warpgroup_arrive();
  CUTE_UNROLL
  for (int k = 0; k < Kernel_traits::kBlockN / 16; ++k) {
    cute::gemm(tiled_mma_o, tOrP(_, _, k), tOrV(_, _, k), acc_o);
  }
  warpgroup_commit_batch();
}

template <typename PFragment, typename AccO>
__device__ __forceinline__ void wait_value_product(PFragment& tOrP, AccO& acc_o) {
  cute::warpgroup_wait<0>();
  cute::warpgroup_fence_operand(acc_o);
  cute::warpgroup_fence_operand(tOrP);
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

// An FP8 chunk of 16 cache columns widened into the fp16 tile at `offset` (key_copy_offset): the
// first 8 columns there, the other 8 in the neighbouring 16 bytes.
__device__ __forceinline__ void store_widened_chunk(uint8_t* stage_base, int offset, const uint4& narrow) {
  uint32_t wide[8];
  widen_e4m3x16(narrow, wide);
  *reinterpret_cast<uint4*>(stage_base + offset) = make_uint4(wide[0], wide[1], wide[2], wide[3]);
  *reinterpret_cast<uint4*>(stage_base + (offset ^ 16)) = make_uint4(wide[4], wide[5], wide[6], wide[7]);
}

// An FP8 cache's loader (warpgroup 2): per key block, the thread's rows of the cache loaded into
// registers, widened into the block's stage once the readers of the stage's previous block are
// done, and handed to warpgroup 0. A block's loads go out as soon as the previous block is
// stored, so that they are in flight while the loader waits for the stage; the next block is
// prefetched into L2 meanwhile.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void widen_key_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                 const Tile_position& pos, const Sequence_work& work, int batch) {
  using Hand_offs = Warpgroup_hand_offs<Kernel_traits>;
  static_assert(std::is_same_v<typename Kernel_traits::Element, cutlass::half_t>, "e4m3 widens to fp16");
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kRows = Kernel_traits::kKeyCopyRows;
  constexpr int kChunks = Kernel_traits::kKeyCopyChunks;
  const int tid = pos.tid;
  if (work.block_end <= work.block_begin) return;
  Hand_offs::query_issued();
  const int* block_table = params.block_table_ptr + batch * params.block_table_batch_stride;
  const int page_log2 = zarn::page_size_log2(params.page_block_size);
  const uint8_t* const keys = static_cast<const uint8_t*>(params.k_ptr) + pos.kv_head * params.k_head_stride;
  cute::array<int, kRows> thread_rows;
  CUTE_UNROLL
  for (int i = 0; i < kRows; ++i) thread_rows[i] = Kernel_traits::key_copy_row(tid, i);
  auto key_pages = [&](int n) { return block_pages<kBlockN>(block_table, n, page_log2, work.seqlen_k, thread_rows); };
  uint4 chunks[kRows][kChunks];
  // The thread's chunks of row i of block n lie kKeyCopyLanes chunks apart from this one.
  auto row_chunks = [&](int n, int i, int page) {
    return reinterpret_cast<const uint4*>(keys + zarn::page_row_offset(page, n * kBlockN + thread_rows[i], page_log2,
                                                                       params.k_batch_stride, params.k_row_stride)) +
           Kernel_traits::key_copy_chunk(tid, 0);
  };
  // Row i of block n, zero past the sequence's end.
  auto load_row = [&](int n, int i, int page) {
    if (page < 0) {
      CUTE_UNROLL
      for (int k = 0; k < kChunks; ++k) chunks[i][k] = uint4{};
      return;
    }
    const uint4* const source = row_chunks(n, i, page);
    CUTE_UNROLL
    for (int k = 0; k < kChunks; ++k) chunks[i][k] = __ldg(source + Kernel_traits::kKeyCopyLanes * k);
  };
  // Block n's rows into L2 a block before their loads (the thread's even chunks fall on each
  // 128-byte line of its row): HBM streams on while the loader holds a block in its registers.
  auto prefetch_block = [&](int n, const cute::array<int, kRows>& pages) {
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      if (pages[i] < 0) continue;
      const uint4* const source = row_chunks(n, i, pages[i]);
      CUTE_UNROLL
      for (int k = 0; k < kChunks; k += 2)
        asm volatile("prefetch.global.L2 [%0];" ::"l"(source + Kernel_traits::kKeyCopyLanes * k));
    }
  };
  uint8_t* const stage_base = reinterpret_cast<uint8_t*>(storage.k_tiles[0]);
  const int copy_base = Kernel_traits::key_copy_base(tid);

  // Looked up a block before their prefetch, so that the lookups' latency hides behind a block.
  auto pages = key_pages(work.block_end - 1);
  auto ahead = work.block_end - 2 >= work.block_begin ? key_pages(work.block_end - 2) : pages;
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const int stage = n % 2;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) load_row(n, i, pages[i]);
    if (n - 1 >= work.block_begin) {
      prefetch_block(n - 1, ahead);
      pages = ahead;
    }
    if (n - 2 >= work.block_begin) ahead = key_pages(n - 2);
    if (n + 2 < work.block_end) Hand_offs::wait_stage_free(stage);
    uint8_t* const base = stage_base + stage * Kernel_traits::kStageBytes;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      CUTE_UNROLL
      for (int k = 0; k < kChunks; ++k) store_widened_chunk(base, Kernel_traits::key_copy_offset(copy_base, i, k), chunks[i][k]);
    }
    cutlass::arch::fence_view_async_shared();
    Hand_offs::publish_tile(stage);
  }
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
// type the copies move (the query's bytes, whatever the products take).
template <typename Kernel_traits, typename TiledCopy, typename SmemChunks, typename Row_copied>
__device__ __forceinline__ void copy_query_rows(const Zarn_fwd_mla_params& params, const Tile_position& pos, int batch,
                                                const TiledCopy& gmem_tiled_copy, const SmemChunks& tQsQ,
                                                const Row_copied& row_copied) {
  using namespace cute;
  using Element = typename SmemChunks::value_type;
  const Element* q_src = static_cast<const Element*>(params.q_ptr) + batch * params.q_batch_stride +
                         pos.first_row * params.q_row_stride + pos.head * params.q_head_stride;
  Tensor gQ = make_tensor(make_gmem_ptr(q_src), Shape<Int<Kernel_traits::kQueryRows>, Int<Kernel_traits::kQKDim>>{},
                          make_stride(params.q_row_stride, _1{}));
  Tensor tQgQ = gmem_tiled_copy.get_thread_slice(pos.tid).partition_S(gQ);
  CUTE_UNROLL
  for (int mi = 0; mi < size<1>(tQgQ); ++mi) {
    if (!row_copied(mi)) continue;
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tQgQ); ++k) cute::copy(gmem_tiled_copy, tQgQ(_, mi, k), tQsQ(_, mi, k));
  }
}

// A bf16 query tile, landed, scaled into fp16 in place for fp16 products: each row by the power of
// two that puts its largest magnitude in [2^14, 2^15), which keeps every element within 2^30 of it
// exact (rows with an infinity or NaN, and empty ones, are not scaled). Thread u of warpgroup 1
// converts the chunks it copied, tQsQ of rows tcRows where row_copied(i); the tiled copy gives a
// row to eight neighbouring lanes. What undoes the scaling goes to row_scale, where the rescale
// factors go later; rows past the query's end get 1.
template <typename SharedStorage, typename SmemChunks, typename ChunkCoords, typename Row_copied>
__device__ __forceinline__ void scale_query_rows(SharedStorage& storage, int u, const SmemChunks& tQsQ,
                                                 const ChunkCoords& tcRows, const Row_copied& row_copied) {
  constexpr int kRows = decltype(cute::size<1>(tQsQ))::value;
  constexpr int kChunks = decltype(cute::size<2>(tQsQ))::value;
  // Once per sequence: a row at a time, not unrolled.
#pragma unroll 1
  for (int i = 0; i < kRows; ++i) {
    const int row = cute::get<0>(tcRows(0, i, 0));
    const bool copied = row_copied(i);
    uint32_t words[4 * kChunks];
    CUTE_UNROLL
    for (int k = 0; k < kChunks; ++k) {
      const uint4 chunk = copied ? *reinterpret_cast<const uint4*>(&tQsQ(0, i, k)) : uint4{};
      words[4 * k] = chunk.x, words[4 * k + 1] = chunk.y, words[4 * k + 2] = chunk.z, words[4 * k + 3] = chunk.w;
    }
    uint32_t largest = largest_half_magnitude(words);
    CUTE_UNROLL
    for (int lanes = 1; lanes < 8; lanes *= 2) largest = max(largest, __shfl_xor_sync(kFullWarpMask, largest, lanes));
    const int exponent = query_row_exponent(largest);
    if (copied) {
      scale_bf16_pairs_to_fp16(words, exp2_integer(exponent));
      CUTE_UNROLL
      for (int k = 0; k < kChunks; ++k)
        *reinterpret_cast<uint4*>(&tQsQ(0, i, k)) = make_uint4(words[4 * k], words[4 * k + 1], words[4 * k + 2], words[4 * k + 3]);
    }
    // Where warpgroup 0's threads of the row read it, each its own pair of rows, which it overwrites
    // later with the rescale factors.
    if (u % 8 < 4) storage.row_scale[thread_row_pair_index(row, u % 8)] = exp2_integer(-exponent);
  }
}

// Warpgroup 0: per key block, S = Q K^T, the mask, the online softmax, the hand-off of P and the
// rescale factors, and its half of O += P V; then the hand-off of the row statistics.
template <typename Kernel_traits, bool causal, typename SharedStorage, typename TiledMmaO, typename PFragment,
          typename AccO>
__device__ __forceinline__ void score_warpgroup_blocks(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                       SharedStorage& storage, const Tile_position& pos,
                                                       const Sequence_work& work, TiledMmaO& tiled_mma_o,
                                                       PFragment& tOrP, uint32_t* p_words, AccO& acc_o,
                                                       Row_state& rows, float (&natural_scale)[2]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using Hand_offs = Warpgroup_hand_offs<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kScoreSteps = Kernel_traits::kQKDim / 16;
  constexpr int kScoreValues = Kernel_traits::kScoreValues;
  const int tid = pos.tid;
  char* const p_tile = reinterpret_cast<char*>(storage.p_tile);

  Tensor sQ = make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{});
  // Both key stages: (token, column, stage).
  Tensor sK = make_tensor(make_smem_ptr(storage.k_tiles[0]), typename Kernel_traits::SmemLayoutK{});
  typename Kernel_traits::TiledMmaS tiled_mma_s;
  auto thr_mma_s = tiled_mma_s.get_thread_slice(tid);
  Tensor tSrQ = thr_mma_s.partition_fragment_A(sQ);
  Tensor tSrK = thr_mma_s.partition_fragment_B(sK);
  Tensor acc_s = partition_fragment_C(tiled_mma_s, Shape<Int<Kernel_traits::kQueryRows>, Int<kBlockN>>{});
  static_assert(decltype(size(acc_s))::value == kScoreValues);

  // Causal tiles with more than 64 query positions need more than the last two blocks masked.
  int masked_left = 1;
  if constexpr (causal) {
    masked_left = max(2, causal_masked_blocks(work.seqlen_k, params.seqlen_q, params.group_size, work.block_end,
                                              kBlockN));
  }
  // The scores' scales of the thread's two rows, a scaled query's undone in them (and in the
  // caller's natural_scale).
  float scale_log2[2] = {scales.log2, scales.log2};

  if constexpr (Kernel_traits::kQuantisedCache) {
    if (work.block_end > work.block_begin) {
      Hand_offs::query_issued();
      Hand_offs::wait_query_landed();
    }
  }
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const int stage = n % 2;
    Hand_offs::wait_tile(stage);
    if constexpr (Kernel_traits::kScaledQuery) {
      if (n == work.block_end - 1) {
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h) {
          const float factor = storage.row_scale[2 * tid + h];
          scale_log2[h] = scales.log2 * factor;
          natural_scale[h] = scales.natural * factor;
        }
      }
    }
    warpgroup_fence_operand(acc_s);
    warpgroup_arrive();
    tiled_mma_s.accumulate_ = GMMA::ScaleOut::Zero;
    CUTE_UNROLL
    for (int k = 0; k < kScoreSteps; ++k) {
      cute::gemm(tiled_mma_s, tSrQ(_, _, k), tSrK(_, _, k, stage), acc_s);
      tiled_mma_s.accumulate_ = GMMA::ScaleOut::One;
    }
    warpgroup_commit_batch();
    warpgroup_wait<0>();
    warpgroup_fence_operand(acc_s);

    if (masked_left >= 1) {
      mask_scores<causal>(params, work, acc_s, [&](int v) { return n * kBlockN + fragment_col(tid, v); },
                          [&](int v) { return pos.first_row + fragment_row(tid, v); });
    }

    // Both rows at once: the maxima (a tree per row), the probabilities, the earlier blocks' output
    // rescaled where a factor is not 1, then the sums.
    const bool first_block = n == work.block_end - 1;
    float row_values[2][kScoreValues / 2];
    CUTE_UNROLL
    for (int v = 0; v < kScoreValues; ++v) row_values[fragment_row_half(v)][v / 4 * 2 + v % 2] = acc_s(v);
    fold_maxima<kScoreValues / 2>(row_values[0], row_values[1]);
    float block_max[2] = {fmaxf(rows.max[0], row_values[0][0]), fmaxf(rows.max[1], row_values[1][0])};
    CUTE_UNROLL
    for (int lanes = 2; lanes >= 1; lanes /= 2) {
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) block_max[h] = fmaxf(block_max[h], __shfl_xor_sync(kFullWarpMask, block_max[h], lanes));
    }
    float factor[2], max_offset[2];
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const float reference = reference_row_max(rows.max[h], block_max[h], scale_log2[h]);
      max_offset[h] = row_max_offset(reference);
      factor[h] = first_block ? 0.0f : rescale_factor(rows.max[h], reference, scale_log2[h]);
      rows.max[h] = reference;
    }
    // Warpgroup 1 rescales its half of the output while these exponentials run.
    if constexpr (Kernel_traits::kQuantisedCache) {
      if (!first_block) Hand_offs::wait_probabilities_read();
    }
    *reinterpret_cast<float2*>(&storage.row_scale[2 * tid]) = make_float2(factor[0], factor[1]);
    Hand_offs::publish_factors();
    CUTE_UNROLL
    for (int v = 0; v < kScoreValues; ++v)
      acc_s(v) = probability(acc_s(v), scale_log2[fragment_row_half(v)], max_offset[fragment_row_half(v)]);
    // A warp whose factors are all 1 (and every warp on the first block, whose output is still
    // zero) leaves its output as it is; the fence keeps the compiler from sinking the multiplies
    // to the products.
    if (!first_block && rescales_rows(factor[0], factor[1])) scale_rows(acc_o, factor[0], factor[1]);
    warpgroup_fence_operand(acc_o);
    CUTE_UNROLL
    for (int v = 0; v < kScoreValues; ++v) {
      const int h = fragment_row_half(v);
      // The row's first value (v = 2h) carries the rescaled sum of the earlier blocks.
      if (v == 2 * h) {
        rows.sum[h] = first_block ? acc_s(v) : fmaf(factor[h], rows.sum[h], acc_s(v));
      } else {
        rows.sum[h] += acc_s(v);
      }
    }

    CUTE_UNROLL
    for (int j = 0; j < kScoreValues / 4; ++j) {
      p_words[2 * j] = pack_pair<Element>(acc_s(4 * j), acc_s(4 * j + 1));
      p_words[2 * j + 1] = pack_pair<Element>(acc_s(4 * j + 2), acc_s(4 * j + 3));
      *reinterpret_cast<uint2*>(p_tile + p_tile_offset(j, tid)) = make_uint2(p_words[2 * j], p_words[2 * j + 1]);
    }
    Hand_offs::publish_probabilities();

    issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
    wait_value_product(tOrP, acc_o);
    if (n - 2 >= work.block_begin) Hand_offs::publish_stage_free(stage);
    --masked_left;
  }
  *reinterpret_cast<float2*>(&storage.row_max[2 * tid]) = make_float2(rows.max[0], rows.max[1]);
  *reinterpret_cast<float2*>(&storage.row_sum[2 * tid]) = make_float2(rows.sum[0], rows.sum[1]);
  Hand_offs::publish_row_stats();
}

// Warpgroup 1's part of the query tile by its tiled copy: body(copy, its chunks in shared memory,
// their coordinates, whether its row mi exists (the tile's padding rows are not copied)).
template <typename Kernel_traits, typename SharedStorage, typename Body>
__device__ __forceinline__ void with_query_chunks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                  const Tile_position& pos, const Body& body) {
  using namespace cute;
  typename Kernel_traits::GmemTiledCopyQK gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(pos.tid);
  Tensor tcRows = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<Kernel_traits::kQueryRows>, Int<Kernel_traits::kQKDim>>{}));
  Tensor tQsQ = gmem_thr_copy.partition_D(make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{}));
  body(gmem_tiled_copy, tQsQ, tcRows, [&](int mi) { return pos.first_row + get<0>(tcRows(0, mi, 0)) < params.seqlen_q; });
}

// Warpgroup 1: the copies of the query tile's rows that exist into shared memory, issued; a bf16
// query for fp16 products, once landed, is scaled by scale_landed_query.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void issue_query_copy(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                 const Tile_position& pos, int batch) {
  with_query_chunks<Kernel_traits>(params, storage, pos, [&](const auto& copy, const auto& tQsQ, const auto&, const auto& row_copied) {
    copy_query_rows<Kernel_traits>(params, pos, batch, copy, tQsQ, row_copied);
  });
}

// Warpgroup 1: its landed chunks of a bf16 query tile scaled into fp16 (scale_query_rows).
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void scale_landed_query(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                   const Tile_position& pos) {
  with_query_chunks<Kernel_traits>(params, storage, pos, [&](const auto&, const auto& tQsQ, const auto& tcRows, const auto& row_copied) {
    scale_query_rows(storage, pos.tid, tQsQ, tcRows, row_copied);
  });
}

// Warpgroup 1: block n's P from warpgroup 0's tile into the register A operand.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void read_probabilities(const SharedStorage& storage, int tid, uint32_t* p_words) {
  const char* const p_tile = reinterpret_cast<const char*>(storage.p_tile);
  CUTE_UNROLL
  for (int j = 0; j < Kernel_traits::kScoreValues / 4; ++j) {
    const uint2 pair = *reinterpret_cast<const uint2*>(p_tile + p_tile_offset(j, tid));
    p_words[2 * j] = pair.x;
    p_words[2 * j + 1] = pair.y;
  }
}

// Warpgroup 1, after the last block: warpgroup 0's row statistics.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void take_row_stats(const SharedStorage& storage, int tid, Row_state& rows) {
  Warpgroup_hand_offs<Kernel_traits>::wait_row_stats();
  const float2 max_pair = *reinterpret_cast<const float2*>(&storage.row_max[2 * tid]);
  const float2 sum_pair = *reinterpret_cast<const float2*>(&storage.row_sum[2 * tid]);
  rows.max[0] = max_pair.x, rows.max[1] = max_pair.y;
  rows.sum[0] = sum_pair.x, rows.sum[1] = sum_pair.y;
}

// Warpgroup 1: the query tile and the key pages into shared memory, two stages deep, each stage
// refilled in parts as the readers of each part are done, with the page lookups a block ahead;
// per key block its half of O += P V with warpgroup 0's P; then warpgroup 0's row statistics.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void value_warpgroup_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                       const Tile_position& pos, const Sequence_work& work, int batch,
                                                       TiledMmaO& tiled_mma_o, PFragment& tOrP, uint32_t* p_words,
                                                       AccO& acc_o, Row_state& rows) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using Hand_offs = Warpgroup_hand_offs<Kernel_traits>;
  static_assert(!Kernel_traits::kQuantisedCache);
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int tid = pos.tid;
  const int* block_table = params.block_table_ptr + batch * params.block_table_batch_stride;
  const int page_log2 = zarn::page_size_log2(params.page_block_size);
  const Element* const keys = static_cast<const Element*>(params.k_ptr) + pos.kv_head * params.k_head_stride;
  // The thread's rows of a key block.
  constexpr int kRowsPerThread = Kernel_traits::kKeyCopyRows;
  cute::array<int, kRowsPerThread> thread_rows;
  CUTE_UNROLL
  for (int i = 0; i < kRowsPerThread; ++i) thread_rows[i] = Kernel_traits::key_copy_row(tid, i);
  using Key_pages = cute::array<int, kRowsPerThread>;
  // Looked up a block ahead of their copies, so that the lookups' latency hides behind a block.
  auto key_pages = [&](int n) {
    return block_pages<kBlockN>(block_table, n, page_log2, work.seqlen_k, thread_rows);
  };
  // A block's copies go out in parts, as the readers of the stage's columns finish: the key-only
  // columns (past the value's) that the scores alone read, each warpgroup's half of the value
  // columns, the first of them split after the thread's first row.
  struct Copy_part {
    int columns_begin, columns_end, rows_begin, rows_end;  // of the thread's rows
  };
  constexpr int kVHalf = Kernel_traits::kVHalf;
  constexpr Copy_part kAllColumns{0, Kernel_traits::kQKDim, 0, kRowsPerThread};
  constexpr Copy_part kKeyOnlyColumns{Kernel_traits::kVDim, Kernel_traits::kQKDim, 0, kRowsPerThread};
  constexpr Copy_part kScoreHalfFirstRow{0, kVHalf, 0, 1};
  constexpr Copy_part kScoreHalfOtherRows{0, kVHalf, 1, kRowsPerThread};
  constexpr Copy_part kValueHalf{kVHalf, Kernel_traits::kVDim, 0, kRowsPerThread};
  // Chunk k of a thread's row lies in slab k.
  auto wanted = [](const Copy_part& part, int row_index, int k) {
    const int column = k * Kernel_traits::kSlabCols;
    return column >= part.columns_begin && column < part.columns_end && row_index >= part.rows_begin &&
           row_index < part.rows_end;
  };
  // The thread's rows of block n in the cache, once per block (null past the sequence's end).
  using Key_rows = cute::array<const uint8_t*, kRowsPerThread>;
  auto key_rows = [&](int n, const Key_pages& pages) {
    Key_rows sources;
    CUTE_UNROLL
    for (int i = 0; i < kRowsPerThread; ++i) {
      const int64_t offset = zarn::page_row_offset(pages[i], n * kBlockN + thread_rows[i], page_log2,
                                                   params.k_batch_stride, params.k_row_stride);
      sources[i] = pages[i] >= 0 ? reinterpret_cast<const uint8_t*>(keys + offset) : nullptr;
    }
    return sources;
  };
  // A copy's destination is the thread's base plus offsets fixed at compile time.
  uint8_t* const stage_base = reinterpret_cast<uint8_t*>(storage.k_tiles[0]);
  const int copy_base = Kernel_traits::key_copy_base(tid);
  auto copy_key_block = [&](int n, const Key_rows& sources, const Copy_part& part) {
    uint8_t* const base = stage_base + (n % 2) * Kernel_traits::kStageBytes;
    CUTE_UNROLL
    for (int i = 0; i < kRowsPerThread; ++i) {
      CUTE_UNROLL
      for (int k = 0; k < Kernel_traits::kKeyCopyChunks; ++k) {
        if (!wanted(part, i, k)) continue;
        uint128_t& dst = *reinterpret_cast<uint128_t*>(base + Kernel_traits::key_copy_offset(copy_base, i, k));
        if (sources[i]) {
          const int chunk = Kernel_traits::key_copy_chunk(tid, k);
          SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>::copy(*reinterpret_cast<const uint128_t*>(sources[i] + 16 * chunk), dst);
        } else {
          dst = uint128_t{};
        }
      }
    }
  };
  // Block n's copies have landed (those of the `later_groups` committed since may not have): it is
  // handed to warpgroup 0; with the first block the query has landed too.
  auto publish_landed_block = [&](int n, int later_groups) {
    wait_copies(later_groups);
    cutlass::arch::fence_view_async_shared();
    Hand_offs::publish_tile(n % 2);
  };

  Key_pages next_pages{};
  // The rows of the block whose copies are going out, kept for its last part.
  Key_rows sources{};
  if (work.block_end > work.block_begin) {
    issue_query_copy<Kernel_traits>(params, storage, pos, batch);
    copy_key_block(work.block_end - 1, key_rows(work.block_end - 1, key_pages(work.block_end - 1)), kAllColumns);
    cute::cp_async_fence();
    // Both stages are free at the start: the second block's first parts go out before the first
    // block is handed over, the rest after.
    const bool second = work.block_end - 2 >= work.block_begin;
    if (second) {
      sources = key_rows(work.block_end - 2, key_pages(work.block_end - 2));
      copy_key_block(work.block_end - 2, sources, kKeyOnlyColumns);
      copy_key_block(work.block_end - 2, sources, kScoreHalfFirstRow);
      cute::cp_async_fence();
    }
    publish_landed_block(work.block_end - 1, second ? 1 : 0);
    if (second) {
      copy_key_block(work.block_end - 2, sources, kScoreHalfOtherRows);
      copy_key_block(work.block_end - 2, sources, kValueHalf);
      cute::cp_async_fence();
    }
    if (work.block_end - 3 >= work.block_begin) next_pages = key_pages(work.block_end - 3);
  }

  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const int stage = n % 2;
    const bool refill = n - 2 >= work.block_begin;
    Hand_offs::wait_factors();
    const float2 factor = *reinterpret_cast<const float2*>(&storage.row_scale[2 * tid]);
    rescale_value_rows(acc_o, factor);
    Hand_offs::wait_probabilities();
    // Warpgroup 0 has its scores: block n - 2's key-only columns can go into the stage already,
    // to keep the copies flowing while block n - 1 lands.
    if (refill) {
      sources = key_rows(n - 2, next_pages);
      copy_key_block(n - 2, sources, kKeyOnlyColumns);
      cute::cp_async_fence();
    }
    read_probabilities<Kernel_traits>(storage, tid, p_words);
    issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
    // Looked up a whole block before their first copies, behind which they may queue.
    if (n - 3 >= work.block_begin) next_pages = key_pages(n - 3);
    // Warpgroup 0's half of the values once its products are done, a row of it before block n - 1
    // is handed over: so that the copies keep flowing while block n - 1 lands, without holding up
    // the hand-off where block n - 1 has long landed.
    if (refill) {
      Hand_offs::wait_stage_free(stage);
      copy_key_block(n - 2, sources, kScoreHalfFirstRow);
      cute::cp_async_fence();
    }
    // Warpgroup 0 may go on to block n - 1 (its scores queue behind these products) once block n's P
    // is in registers.
    if (n - 1 >= work.block_begin) publish_landed_block(n - 1, refill ? 2 : 0);
    if (refill) {
      copy_key_block(n - 2, sources, kScoreHalfOtherRows);
      cute::cp_async_fence();
    }
    wait_value_product(tOrP, acc_o);
    // This warpgroup's half once all its warps' products are done.
    if (refill) {
      Hand_offs::values_read();
      copy_key_block(n - 2, sources, kValueHalf);
      cute::cp_async_fence();
    }
  }
  take_row_stats<Kernel_traits>(storage, tid, rows);
}

// An FP8 cache's warpgroup 1: the query tile into shared memory (a bf16 query scaled for the fp16
// products) for warpgroup 0; per key block its half of O += P V with warpgroup 0's P, the stage
// then released to the loader; then warpgroup 0's row statistics. Its products of block n wait
// for block n - 1's rescale factors, which warpgroup 0 publishes once its scores of block n - 1
// are done: so they run on the tensor pipe while warpgroup 0 computes the softmax of block n - 1,
// not before its scores.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void widened_value_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                     const Tile_position& pos, const Sequence_work& work, int batch,
                                                     TiledMmaO& tiled_mma_o, PFragment& tOrP, uint32_t* p_words,
                                                     AccO& acc_o, Row_state& rows) {
  using Hand_offs = Warpgroup_hand_offs<Kernel_traits>;
  if (work.block_end > work.block_begin) {
    issue_query_copy<Kernel_traits>(params, storage, pos, batch);
    cute::cp_async_fence();
    Hand_offs::query_issued();
    cute::cp_async_wait<0>();
    if constexpr (Kernel_traits::kScaledQuery) scale_landed_query<Kernel_traits>(params, storage, pos);
    cutlass::arch::fence_view_async_shared();
    Hand_offs::publish_query_landed();
  }
  auto read_factors = [&] {
    Hand_offs::wait_factors();
    return *reinterpret_cast<const float2*>(&storage.row_scale[2 * pos.tid]);
  };
  float2 factor = work.block_end > work.block_begin ? read_factors() : float2{};
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const int stage = n % 2;
    rescale_value_rows(acc_o, factor);
    Hand_offs::wait_probabilities();
    read_probabilities<Kernel_traits>(storage, pos.tid, p_words);
    if (n > work.block_begin) {
      Hand_offs::publish_probabilities_read();
      factor = read_factors();
    }
    issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
    wait_value_product(tOrP, acc_o);
    if (n - 2 >= work.block_begin) Hand_offs::publish_stage_free(stage);
  }
  take_row_stats<Kernel_traits>(storage, pos.tid, rows);
}

// The rows' totals over the quad of lanes that holds them, their log-sum-exp, and the output
// normalised by its sum; each warpgroup on its half of the output.
template <typename AccO>
__device__ __forceinline__ void finish_rows(const Call_scales& scales, const float (&natural_scale)[2], bool split,
                                            Row_state& rows, AccO& acc_o, float (&lse)[2]) {
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    float total = rows.sum[h];
    total += __shfl_xor_sync(kFullWarpMask, total, 2);
    total += __shfl_xor_sync(kFullWarpMask, total, 1);
    lse[h] = row_log_sum_exp(rows.max[h], total, natural_scale[h], split);
    rows.sum[h] = inverse_row_sum(total) * scales.value;
  }
  scale_rows(acc_o, rows.sum[0], rows.sum[1]);
}

// The log-sum-exp of the tile's rows: to lse for a whole sequence, to the piece's slot of
// lse_accum for a split one.
__device__ __forceinline__ void store_lse(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                          const Sequence_work& work, int batch, bool split, const float (&lse)[2]) {
  const int lse_row = (split ? work.split_slot * params.num_heads : batch * params.num_heads) + pos.head;
  float* const lse_out = (split ? params.lse_accum_ptr : params.lse_ptr) + lse_row * params.seqlen_q;
  if (pos.warpgroup == 0 && pos.tid % 4 == 0) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int row = pos.first_row + fragment_row(pos.tid, 2 * h);
      if (row < params.seqlen_q) lse_out[row] = lse[h];
    }
  }
}

// The staged output tile to out, by warpgroup 0 in 16-byte rows, once all have staged theirs.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_out_staged_output(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                       const Tile_position& pos, int batch) {
  using namespace cute;
  using Element = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows;
  constexpr int kVDim = Kernel_traits::kVDim;
  Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
  Tensor sO = make_tensor(make_smem_ptr(storage.o_staging), typename Kernel_traits::SmemLayoutO{});
  if (pos.warpgroup == 0) {
    Element* o_dst = static_cast<Element*>(params.o_ptr) + batch * params.o_batch_stride +
                     pos.first_row * params.o_row_stride + pos.head * params.o_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(o_dst), Shape<Int<kRows>, Int<kVDim>>{}, make_stride(params.o_row_stride, _1{}));
    typename Kernel_traits::GmemTiledCopyO gmem_tiled_copy_o;
    auto gmem_thr_copy_o = gmem_tiled_copy_o.get_thread_slice(pos.tid);
    Tensor tOsO = gmem_thr_copy_o.partition_S(sO);
    Tensor tOgO = gmem_thr_copy_o.partition_D(gO);
    Tensor tOcO = gmem_thr_copy_o.partition_D(make_identity_tensor(Shape<Int<kRows>, Int<kVDim>>{}));
    CUTE_UNROLL
    for (int mi = 0; mi < size<1>(tOgO); ++mi) {
      if (pos.first_row + get<0>(tOcO(0, mi, 0)) >= params.seqlen_q) continue;
      CUTE_UNROLL
      for (int k = 0; k < size<2>(tOgO); ++k) cute::copy(gmem_tiled_copy_o, tOsO(_, mi, k), tOgO(_, mi, k));
    }
  }
}

// The staged float32 piece to its slot of o_accum, by warpgroup 0, once all have staged theirs.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_out_staged_piece(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                      const Tile_position& pos, const Sequence_work& work) {
  constexpr int kRows = Kernel_traits::kQueryRows;
  constexpr int kVDim = Kernel_traits::kVDim;
  const int tid = pos.tid;
  const float* const staging = storage.o_staging_accum;
  Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
  if (pos.warpgroup == 0) {
    float* const o_accum = params.o_accum_ptr;
    const int slot_row = (work.split_slot * params.num_heads + pos.head) * params.seqlen_q;
    CUTE_UNROLL
    for (int q = 0; q < kRows / 8; ++q) {
      const int row = tid / 16 + 8 * q;
      if (pos.first_row + row >= params.seqlen_q) continue;
      float* const dst = o_accum + (slot_row + pos.first_row + row) * params.d_v;
      CUTE_UNROLL
      for (int j = 0; j < kVDim / 64; ++j) {
        const int col = 4 * (tid % 16) + 64 * j;
        *reinterpret_cast<float4*>(dst + col) = *reinterpret_cast<const float4*>(&staging[accum_staging_index(row, col, kVDim)]);
      }
    }
  }
}

// A whole sequence's output: through shared memory by stmatrix, then 16-byte rows to out.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename AccO>
__device__ __forceinline__ void store_output(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                             const Tile_position& pos, int batch, TiledMmaO& tiled_mma_o, AccO& acc_o) {
  using namespace cute;
  using Element = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows;
  Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
  Tensor rO = make_tensor_like<Element>(acc_o);
  CUTE_UNROLL
  for (int v = 0; v < size(acc_o); v += 2) {
    reinterpret_cast<uint32_t*>(rO.data())[v / 2] = pack_pair<Element>(acc_o(v), acc_o(v + 1));
  }
  Tensor sO = make_tensor(make_smem_ptr(storage.o_staging), typename Kernel_traits::SmemLayoutO{});
  auto smem_tiled_copy_o = make_tiled_copy_C(typename Kernel_traits::SmemCopyAtomO{}, tiled_mma_o);
  auto smem_thr_copy_o = smem_tiled_copy_o.get_thread_slice(pos.tid);
  Tensor taccOrO = smem_thr_copy_o.retile_S(rO);
  Tensor taccOsO = smem_thr_copy_o.partition_D(
      local_tile(sO, Shape<Int<kRows>, Int<Kernel_traits::kVHalf>>{}, make_coord(_0{}, pos.warpgroup)));
  cute::copy(smem_tiled_copy_o, taccOrO, taccOsO);
  copy_out_staged_output<Kernel_traits>(params, storage, pos, batch);
}

// A piece of a split sequence: float32, through the staging tile, to the piece's slot of o_accum.
template <typename Kernel_traits, typename SharedStorage, typename AccO>
__device__ __forceinline__ void store_split_piece(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                  const Tile_position& pos, const Sequence_work& work, AccO& acc_o) {
  using Hand_offs = Warpgroup_hand_offs<Kernel_traits>;
  constexpr int kVDim = Kernel_traits::kVDim;
  const int tid = pos.tid;
  Hand_offs::epilogue_boundary();
  float* const staging = storage.o_staging_accum;
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_o); v += 2) {
    const int row = fragment_row(tid, v);
    const int col = pos.warpgroup * Kernel_traits::kVHalf + fragment_col(tid, v);
    // One 8-byte store per pair: two 4-byte stores would put rows r and r + 4 in one bank.
    reinterpret_cast<float2*>(staging)[accum_staging_index(row, col, kVDim) / 2] = make_float2(acc_o(v), acc_o(v + 1));
  }
  copy_out_staged_piece<Kernel_traits>(params, storage, pos, work);
}

// Warpgroup `kWarpgroup` (0 or 1) of the kernel below over the sequences of partition
// blockIdx.z: per sequence its part of the key blocks, then the output. Each warpgroup runs its own
// instance, which never joins the other's, so that each may have its own registers.
template <typename Kernel_traits, bool causal, int kWarpgroup, typename SharedStorage>
__device__ __forceinline__ void product_warpgroup_sequences(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                            const Tile_position& pos) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kScoreValues = Kernel_traits::kScoreValues;
  const Partition_span span = partition_span(params, blockIdx.z);
  if (span.empty(params)) return;

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  Tensor acc_o = partition_fragment_C(tiled_mma_o, Shape<Int<Kernel_traits::kQueryRows>, Int<Kernel_traits::kVHalf>>{});
  static_assert(decltype(size(acc_o))::value == Kernel_traits::kOutputValues);
  Tensor rP = make_tensor<Element>(Shape<Int<kScoreValues>>{});
  Tensor tOrP = make_tensor(rP.data(), typename Kernel_traits::PFragmentLayout{});
  // P as pairs of elements: word 2j holds row r0's pair of column group j, word 2j + 1 row r0 + 8's.
  uint32_t* const p_words = reinterpret_cast<uint32_t*>(rP.data());
  const Call_scales scales = call_scales<Kernel_traits>(params);

  for (int batch = span.start_idx; batch <= span.last_idx; ++batch) {
    if (batch != span.start_idx) Warpgroup_hand_offs<Kernel_traits>::next_sequence();
    const Sequence_work work = sequence_work(params, span, batch, Kernel_traits::kBlockN);
    clear(acc_o);
    Row_state rows = empty_rows();
    // The log-sum-exp's scale of the thread's rows (warpgroup 0's; warpgroup 1 stores none).
    float natural_scale[2] = {scales.natural, scales.natural};
    if constexpr (kWarpgroup == 0) {
      score_warpgroup_blocks<Kernel_traits, causal>(params, scales, storage, pos, work, tiled_mma_o, tOrP, p_words, acc_o,
                                                    rows, natural_scale);
    } else if constexpr (Kernel_traits::kQuantisedCache) {
      widened_value_blocks<Kernel_traits>(params, storage, pos, work, batch, tiled_mma_o, tOrP, p_words, acc_o, rows);
    } else {
      value_warpgroup_blocks<Kernel_traits>(params, storage, pos, work, batch, tiled_mma_o, tOrP, p_words, acc_o, rows);
    }
    const bool split = !work.owns_whole_sequence;
    float lse[2];
    finish_rows(scales, natural_scale, split, rows, acc_o, lse);
    store_lse(params, pos, work, batch, split, lse);
    if (!split) {
      store_output<Kernel_traits>(params, storage, pos, batch, tiled_mma_o, acc_o);
    } else {
      store_split_piece<Kernel_traits>(params, storage, pos, work, acc_o);
    }
  }
}

// An FP8 cache's loader over the sequences of partition blockIdx.z.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void loader_sequences(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                 const Tile_position& pos) {
  const Partition_span span = partition_span(params, blockIdx.z);
  if (span.empty(params)) return;
  for (int batch = span.start_idx; batch <= span.last_idx; ++batch) {
    if (batch != span.start_idx) Warpgroup_hand_offs<Kernel_traits>::next_sequence();
    widen_key_blocks<Kernel_traits>(params, storage, pos, sequence_work(params, span, batch, Kernel_traits::kBlockN),
                                    batch);
    // The epilogue's two block barriers (store_output's, store_split_piece's).
    for (int barrier = 0; barrier < 2; ++barrier) Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
  }
}

// One thread block: query tile blockIdx.x of KV head blockIdx.y, over the sequences and key
// ranges of partition blockIdx.z. Warpgroup 0 computes scores and probabilities, warpgroup 1 moves
// the data (with an FP8 cache the query alone, and a third warpgroup, the loader, the key blocks);
// each of the first two accumulates half of the output.
template <typename Kernel_traits, bool causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kThreads, 1)
    zarn_fwd_splitkv_mla_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  // The dynamic window starts at the 1 KiB boundary after the system-reserved area, which the
  // 128-byte swizzle needs; a larger declared alignment would pad every kernel's static shared
  // memory in this unit.
  extern __shared__ __align__(128) char smem_raw[];
  SharedStorage& storage = *reinterpret_cast<SharedStorage*>(smem_raw);
  // Each part reads the partition once it has its registers, so that nothing loaded before lives
  // across the change.
  const Tile_position pos = tile_position<Kernel_traits>(params);
  if (pos.warpgroup == 0) {
    if constexpr (Kernel_traits::kQuantisedCache) cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kScoreRegisters>();
    product_warpgroup_sequences<Kernel_traits, causal, 0>(params, storage, pos);
  } else if (pos.warpgroup == 1) {
    if constexpr (Kernel_traits::kQuantisedCache) cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kValueRegisters>();
    product_warpgroup_sequences<Kernel_traits, causal, 1>(params, storage, pos);
  } else if constexpr (Kernel_traits::kQuantisedCache) {
    cutlass::arch::warpgroup_reg_dealloc<Kernel_traits::kLoaderRegisters>();
    loader_sequences<Kernel_traits>(params, storage, pos);
  }
}

// The FP8 kernel of up to 16 or 32 query rows. The two warpgroups take a sequence's key blocks in turn
// (last first), each with its own running statistics and O^T: per block, S^T = K Q^T with the
// cache's bytes converted into the A operand as they go, the mask, the online softmax over the
// block's keys (the warpgroup's four warps' maxima through shared memory), P into its tile, and
// O^T += V^T P^T, the values again converted from the stage. Neither waits for the other within
// the sequence; at its end each merges both's statistics and half of both's O^T. A copy
// warpgroup keeps kStages key blocks in flight, with the registers it does not need given to
// the others (O^T of 32 rows is 128 accumulators a thread); warpgroup 1 copies the query, and
// both prepare it.
enum Fp8_hand_off_barrier : uint32_t {
  kFp8QueryIssued = 0,
  kFp8TileReady = 1,  // and 2: per warpgroup
  kFp8StageFree = 3,  // and 4
  kFp8WarpgroupWarps = 5,  // and 6
  kFp8QueryReady = 7,
};

// The FP8 kernel's barriers, as CUTLASS numbers them (hardware barriers 8 to 15). Block k of a
// sequence (k = 0 its last) is warpgroup g = k % 2's:
//   publish / wait_tile(g)         the copy warpgroup, once block k has landed; warpgroup g waits
//                                  before its scores. From block 2 on, the copy warpgroup
//                                  publishes block k once warpgroup g has freed block k - 2's
//                                  stage, so that it has passed block k - 2's wait before.
//   publish / wait_stage_free(g)   warpgroup g, once its products of block k are done; the copy
//                                  warpgroup waits, publishes block k + 2 and copies block
//                                  k + kStages into the stage. For every block but a warpgroup's
//                                  last of the sequence.
//   warpgroup_warps(g)             warpgroup g alone: its warps' maxima, then its warps' P.
//   publish / wait_query_issued    warpgroup 1, once it has issued the query's copies; the copy
//                                  warpgroup waits before its first block's, so that the query
//                                  lands first and is prepared while the blocks land.
//   query_ready                    both warpgroups, three times a sequence: the query has landed;
//                                  each part of each row has its largest magnitude in shared
//                                  memory (bf16 queries); both have prepared their parts.
// After the last block, the row statistics and a half of each warpgroup's O^T through shared memory.
template <typename Kernel_traits>
struct Fp8_hand_offs {
  static constexpr int kWarpgroup = Kernel_traits::kWarpgroupThreads;
  static constexpr int kWithCopier = kWarpgroup + Kernel_traits::kCopyThreads;
  static __device__ void publish_tile(int g) { cutlass::arch::NamedBarrier::arrive(kWithCopier, kFp8TileReady + g); }
  static __device__ void wait_tile(int g) { cutlass::arch::NamedBarrier::sync(kWithCopier, kFp8TileReady + g); }
  static __device__ void publish_stage_free(int g) {
    cutlass::arch::NamedBarrier::arrive(kWithCopier, kFp8StageFree + g);
  }
  static __device__ void wait_stage_free(int g) { cutlass::arch::NamedBarrier::sync(kWithCopier, kFp8StageFree + g); }
  static __device__ void warpgroup_warps(int g) { cutlass::arch::NamedBarrier::sync(kWarpgroup, kFp8WarpgroupWarps + g); }
  static __device__ void query_ready() { cutlass::arch::NamedBarrier::sync(2 * kWarpgroup, kFp8QueryReady); }
  static __device__ void publish_query_issued() { cutlass::arch::NamedBarrier::arrive(kWithCopier, kFp8QueryIssued); }
  static __device__ void wait_query_issued() { cutlass::arch::NamedBarrier::sync(kWithCopier, kFp8QueryIssued); }
};

// The thread's eight value columns of half `half` of its four keys of value k-step s: keys
// (2c, 2c + 1) and (2c + 8, 2c + 9) of the reduction index, as P's tile pairs them.
template <typename Kernel_traits>
__device__ __forceinline__ void load_value_bytes(const uint8_t* stage, int tid, int s, int half, uint2 (&bytes)[2][2]) {
  const int columns = value_column(tid, 4 * half, 0);
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    CUTE_UNROLL
    for (int e = 0; e < 2; ++e) {
      const int key = probability_key(16 * s + 2 * (tid % 4) + 8 * h + e);
      bytes[h][e] = *reinterpret_cast<const uint2*>(stage + key * Kernel_traits::kQKDim + columns);
    }
  }
}

// O^T += V^T P^T for key block `stage` and P tile `p_tile`, issued a k-step and half of the
// M-tiles at a time (the halves in turn), each batch's A operand converted from the stage while
// the previous one runs (its bytes loaded once that one is issued); the caller waits for the last.
template <typename Kernel_traits, typename AccO>
__device__ __forceinline__ void issue_fp8_value_product(const uint8_t* stage, typename Kernel_traits::Element* p_tile,
                                                        int tid, AccO& acc_o) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kTiles = Kernel_traits::kBatchTiles;
  constexpr int kBatches = Kernel_traits::kValueSteps * Kernel_traits::kValueTiles / kTiles;
  static_assert(kTiles == 4 && Kernel_traits::kValueTiles == 2 * kTiles);
  typename Kernel_traits::TiledMma tiled_mma;
  auto thr_mma = tiled_mma.get_thread_slice(tid);
  Tensor sP = make_tensor(make_smem_ptr(p_tile), typename Kernel_traits::SmemLayoutP{});
  Tensor tOrP = thr_mma.partition_fragment_B(sP);
  Tensor fragment_storage = make_tensor<Element>(Shape<Int<2 * 8 * kTiles>>{});
  Tensor fragments =
      make_tensor(fragment_storage.data(), append(typename Kernel_traits::VFragmentLayout{}, Layout<_2, Int<8 * kTiles>>{}));
  // The accumulators of M-tiles [4 half, 4 half + 4).
  static_assert(decltype(stride<1>(acc_o))::value == Kernel_traits::kTileValues);
  auto half_tiles = [&](int half) {
    return make_tensor(acc_o.data() + half * kTiles * Kernel_traits::kTileValues,
                       make_layout(layout<0>(acc_o), make_layout(Int<kTiles>{}, stride<1>(acc_o)), layout<2>(acc_o)));
  };
  uint2 bytes[2][2];
  load_value_bytes<Kernel_traits>(stage, tid, 0, 0, bytes);
  // The rescaled accumulators are written before the first batch's fence.
  warpgroup_fence_operand(acc_o);
  CUTE_UNROLL
  for (int batch = 0; batch < kBatches; ++batch) {
    const int s = batch / 2, half = batch % 2;
    Tensor fragment = fragments(_, _, half);
    uint32_t* const words = reinterpret_cast<uint32_t*>(raw_pointer_cast(fragment.data()));
    // Columns 2 tile and 2 tile + 1 of the two keys of pair h: bytes (tile % 2) * 2 + {0, 1} of
    // a word, interleaved key by key into the 16 bytes of `paired` (tile, h) by (tile, h).
    uint32_t paired[2 * kTiles];
    CUTE_UNROLL
    for (int tile = 0; tile < kTiles; ++tile) {
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) {
        const uint32_t first = tile / 2 ? bytes[h][0].y : bytes[h][0].x;
        const uint32_t second = tile / 2 ? bytes[h][1].y : bytes[h][1].x;
        paired[2 * tile + h] = __byte_perm(first, second, tile % 2 ? 0x7362 : 0x5140);
      }
    }
    CUTE_UNROLL
    for (int part = 0; part < 2; ++part) {
      uint32_t wide[8];
      widen_e4m3x16(reinterpret_cast<const uint4*>(paired)[part], wide);
      // paired word 2 tile + h widens to words 4 tile + 2 h (its first column) and + 1.
      CUTE_UNROLL
      for (int w = 0; w < 8; ++w) words[8 * part + w] = wide[w];
    }
    if (batch + 1 < kBatches) load_value_bytes<Kernel_traits>(stage, tid, (batch + 1) / 2, (batch + 1) % 2, bytes);
    warpgroup_fence_operand(fragment);
    warpgroup_arrive();
    Tensor acc = half_tiles(half);
    cute::gemm(tiled_mma, fragment, tOrP(_, _, s), acc);
    warpgroup_commit_batch();
    // The other buffer's products are done before it is overwritten.
    if (batch + 1 < kBatches) {
      warpgroup_wait<1>();
      warpgroup_fence_operand(fragments);
    }
  }
}

// S^T of key block `stage` into acc_s (overwritten), slab by slab, a slab's A operand converted
// from the stage while the previous slab's products run (its bytes loaded once those are issued:
// a load in flight holds up the fence of the products); waits for the last.
template <typename Kernel_traits, typename ScoreFragments, typename AccS>
__device__ __forceinline__ void key_slab_scores(const uint8_t* stage, int tid, const ScoreFragments& tSrQ, AccS& acc_s) {
  constexpr int kSlabs = Kernel_traits::kSlabs;
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  typename Kernel_traits::TiledMma tiled_mma;
  Tensor key_storage = make_tensor<Element>(Shape<_64>{});
  Tensor key_fragments = make_tensor(key_storage.data(), append(typename Kernel_traits::AFragmentLayout{}, Layout<_2, _32>{}));
  // The thread's two keys of the block, rows of its warp's 16.
  const uint8_t* const key_rows[2] = {stage + fragment_row(tid, 0) * Kernel_traits::kQKDim,
                                      stage + fragment_row(tid, 2) * Kernel_traits::kQKDim};
  uint4 bytes[2];
  auto load_key_bytes = [&](int slab) {
    CUTE_UNROLL
    for (int i = 0; i < 2; ++i) bytes[i] = *reinterpret_cast<const uint4*>(key_rows[i] + key_chunk_column(tid, slab));
  };
  load_key_bytes(0);
  warpgroup_fence_operand(acc_s);
  tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int slab = 0; slab < kSlabs; ++slab) {
    Tensor fragment = key_fragments(_, _, _, slab % 2);
    uint32_t* const words = reinterpret_cast<uint32_t*>(raw_pointer_cast(fragment.data()));
    uint32_t wide[2][8];
    CUTE_UNROLL
    for (int i = 0; i < 2; ++i) widen_e4m3x16(bytes[i], wide[i]);
    // Word j of key i: its first pair to register i of k-step j, its second to register 2 + i.
    CUTE_UNROLL
    for (int j = 0; j < 4; ++j) {
      CUTE_UNROLL
      for (int i = 0; i < 2; ++i) {
        words[4 * j + i] = wide[i][2 * j];
        words[4 * j + 2 + i] = wide[i][2 * j + 1];
      }
    }
    if (slab + 1 < kSlabs) load_key_bytes(slab + 1);
    warpgroup_fence_operand(fragment);
    warpgroup_arrive();
    CUTE_UNROLL
    for (int j = 0; j < 4; ++j) {
      cute::gemm(tiled_mma, fragment(_, _, j), tSrQ(_, _, 4 * slab + j), acc_s);
      tiled_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    warpgroup_commit_batch();
    if (slab + 1 < kSlabs) {
      warpgroup_wait<1>();
      warpgroup_fence_operand(key_fragments);
    }
  }
  warpgroup_wait<0>();
  warpgroup_fence_operand(acc_s);
}

// A thread's statistics of its query rows: the running maxima of the raw scores, and its share of
// the running sums (its two keys of each block).
template <int kSlots>
struct Slot_state {
  float max[kSlots];
  float sum[kSlots];
};

// Warpgroup g's key blocks of the sequence (k = g, g + 2, ..): per block, S^T, the mask, the online
// softmax, P into the warpgroup's tile and O^T += V^T P^T; then its row statistics to shared memory.
template <typename Kernel_traits, bool causal, typename SharedStorage, typename AccO>
__device__ __forceinline__ void fp8_warpgroup_blocks(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                     SharedStorage& storage, const Tile_position& pos,
                                                     const Sequence_work& work, AccO& acc_o,
                                                     Slot_state<Kernel_traits::kQuerySlots>& rows) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using Hand_offs = Fp8_hand_offs<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  const int g = pos.warpgroup, tid = pos.tid;
  const int warp = tid / 32, quad_row = (tid % 32) / 4;
  const int blocks = work.block_end - work.block_begin;

  Tensor sQ = make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{});
  typename Kernel_traits::TiledMma tiled_mma;
  Tensor tSrQ = tiled_mma.get_thread_slice(tid).partition_fragment_B(sQ);
  Tensor acc_s = partition_fragment_C(tiled_mma, Shape<Int<kBlockN>, Int<Kernel_traits::kQueryRows>>{});
  constexpr int kScoreValues = decltype(size(acc_s))::value;
  static_assert(kScoreValues == Kernel_traits::kTileValues);

  // Blocks counted from the sequence's end that the mask may touch: its last, which may run past
  // the keys, and under a causal mask those some row may not see.
  int masked_blocks = 1;
  if constexpr (causal) {
    masked_blocks = max(2, causal_masked_blocks(work.seqlen_k, params.seqlen_q, params.group_size, work.block_end,
                                                kBlockN));
  }
  float(&warp_max)[4][Kernel_traits::kQueryRows] = storage.warp_max[g];
  Element* const p_tile = storage.p_tiles[g];
  char* const p_bytes = reinterpret_cast<char*>(p_tile);

  for (int k = g; k < blocks; k += 2) {
    const int n = work.block_end - 1 - k;
    const uint8_t* const stage = storage.kv_stages[k % Kernel_traits::kStages];
    const bool first_block = k == g;
    Hand_offs::wait_tile(g);
    key_slab_scores<Kernel_traits>(stage, tid, tSrQ, acc_s);
    if (k < masked_blocks) {
      mask_scores<causal>(params, work, acc_s, [&](int v) { return n * kBlockN + fragment_row(tid, v); },
                          [&](int v) { return pos.first_row + fragment_col(tid, v); });
    }

    // The block's maxima of the thread's rows: over its two keys, its warp's 16 (every row's
    // exchange issued before any maximum is taken), then the four warps'.
    float maxima[kSlots];
    CUTE_UNROLL
    for (int v = 0; v < kScoreValues; ++v) {
      if (fragment_row_half(v) == 0) maxima[query_slot(v)] = fmaxf(acc_s(v), acc_s(v + 2));
    }
    CUTE_UNROLL
    for (int lanes = 4; lanes <= 16; lanes *= 2) {
      float other[kSlots];
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) other[q] = __shfl_xor_sync(kFullWarpMask, maxima[q], lanes);
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) maxima[q] = fmaxf(maxima[q], other[q]);
    }
    if (quad_row == 0) {
      CUTE_UNROLL
      for (int q = 0; q < kSlots; q += 2)
        *reinterpret_cast<float2*>(&warp_max[warp][slot_query_row(tid, q)]) = make_float2(maxima[q], maxima[q + 1]);
    }
    Hand_offs::warpgroup_warps(g);
    // Each step over all the thread's rows before the next: the four warps' maxima, the factors,
    // the probabilities, the output rescaled, then the sums and P.
    float2 shared_max[kSlots / 2][4], query_scale[kSlots / 2];
    CUTE_UNROLL
    for (int pair = 0; pair < kSlots / 2; ++pair) {
      const int row = slot_query_row(tid, 2 * pair);
      CUTE_UNROLL
      for (int w = 0; w < 4; ++w) shared_max[pair][w] = *reinterpret_cast<const float2*>(&warp_max[w][row]);
      query_scale[pair] = *reinterpret_cast<const float2*>(&storage.query_scale[row]);
    }
    float m[kSlots], scale_log2[kSlots], factor[kSlots], offset[kSlots], p[kSlots][2];
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) m[q] = rows.max[q];
    CUTE_UNROLL
    for (int w = 0; w < 4; ++w) {
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) m[q] = fmaxf(m[q], q % 2 ? shared_max[q / 2][w].y : shared_max[q / 2][w].x);
    }
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) {
      scale_log2[q] = scales.log2 * (q % 2 ? query_scale[q / 2].y : query_scale[q / 2].x);
      factor[q] = first_block ? 0.0f : rescale_factor(rows.max[q], m[q], scale_log2[q]);
      offset[q] = row_max_offset(m[q]);
    }
    // Slot q's values: v (key r of the warp's 16) and v + 2 (key r + 8).
    CUTE_UNROLL
    for (int e = 0; e < 2; ++e) {
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) p[q][e] = probability(acc_s(4 * (q / 2) + q % 2 + 2 * e), scale_log2[q], offset[q]);
    }
    // The accumulators are still zero before a warpgroup's first block.
    if (!first_block) {
      CUTE_UNROLL
      for (int v = 0; v < size(acc_o); ++v) acc_o(v) *= factor[query_slot(v % kScoreValues)];
    }
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) {
      rows.sum[q] = first_block ? p[q][0] + p[q][1] : fmaf(factor[q], rows.sum[q], p[q][0] + p[q][1]);
      rows.max[q] = m[q];
      *reinterpret_cast<uint32_t*>(p_bytes + probability_offset(slot_query_row(tid, q), 16 * warp + 2 * quad_row)) =
          pack_pair<Element>(p[q][0], p[q][1]);
    }
    warpgroup_fence_operand(acc_o);
    cutlass::arch::fence_view_async_shared();
    Hand_offs::warpgroup_warps(g);
    issue_fp8_value_product<Kernel_traits>(stage, p_tile, tid, acc_o);
    warpgroup_wait<0>();
    warpgroup_fence_operand(acc_o);
    if (k + 2 < blocks) Hand_offs::publish_stage_free(g);
  }
  // The row statistics: the sums over the warps' keys, then over the four warps through shared
  // memory, by thread `row`.
  CUTE_UNROLL
  for (int q = 0; q < kSlots; ++q) {
    CUTE_UNROLL
    for (int lanes = 4; lanes <= 16; lanes *= 2) rows.sum[q] += __shfl_xor_sync(kFullWarpMask, rows.sum[q], lanes);
  }
  if (quad_row == 0) {
    CUTE_UNROLL
    for (int q = 0; q < kSlots; q += 2) {
      const int row = slot_query_row(tid, q);
      *reinterpret_cast<float2*>(&storage.warp_sum[g][warp][row]) = make_float2(rows.sum[q], rows.sum[q + 1]);
      if (warp == 0) *reinterpret_cast<float2*>(&storage.warpgroup_max[g][row]) = make_float2(rows.max[q], rows.max[q + 1]);
    }
  }
  Hand_offs::warpgroup_warps(g);
  if (tid < Kernel_traits::kQueryRows) {
    float total = 0.0f;
    CUTE_UNROLL
    for (int w = 0; w < 4; ++w) total += storage.warp_sum[g][w][tid];
    storage.warpgroup_sum[g][tid] = total;
  }
}

// A landed query tile made ready for the products, by both warpgroups: each row's columns
// permuted within their slabs (query_pair_source), a bf16 row scaled into fp16 by the power of two
// that puts its largest magnitude in [2^14, 2^15) (see scale_query_rows); what undoes the scaling
// to query_scale. kThreadsPerQueryRow threads to a row, taking its slabs in turn. Rows past the
// query's end are left.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void prepare_query_tile(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                   const Tile_position& pos) {
  constexpr int kShare = Kernel_traits::kThreadsPerQueryRow;
  // A warp's lanes take consecutive rows of one slab, so that its loads and stores of a chunk
  // fall into all bank groups.
  const int preparer = pos.warpgroup * Kernel_traits::kWarpgroupThreads + pos.tid;
  const int row = preparer % Kernel_traits::kQueryRows, part = preparer / Kernel_traits::kQueryRows;
  const bool copied = pos.first_row + row < params.seqlen_q;
  char* const tile = reinterpret_cast<char*>(storage.q_tile);
  auto chunk = [&](int slab, int k) {
    return reinterpret_cast<uint4*>(
        tile + swizzled_slab_offset(Kernel_traits::kQueryRows, row, Kernel_traits::kSlabCols * slab + 8 * k));
  };
  // The row's 64 columns of a slab as 32 words of pairs.
  auto load_slab = [&](int slab, uint32_t (&words)[32]) {
    CUTE_UNROLL
    for (int k = 0; k < 8; ++k) {
      const uint4 c = *chunk(slab, k);
      words[4 * k] = c.x, words[4 * k + 1] = c.y, words[4 * k + 2] = c.z, words[4 * k + 3] = c.w;
    }
  };
  int exponent = 0;
  if constexpr (Kernel_traits::kScaledQuery) {
    uint32_t largest = 0;
    if (copied) {
#pragma unroll 1
      for (int slab = part; slab < Kernel_traits::kSlabs; slab += kShare) {
        uint32_t words[32];
        load_slab(slab, words);
        largest = max(largest, largest_half_magnitude(words));
      }
    }
    // Then over the row's parts.
    storage.query_part_largest[part][row] = largest;
    Fp8_hand_offs<Kernel_traits>::query_ready();
    CUTE_UNROLL
    for (int other = 0; other < kShare; ++other) largest = max(largest, storage.query_part_largest[other][row]);
    exponent = query_row_exponent(largest);
  }
  const float up = exp2_integer(exponent);
  if (copied) {
#pragma unroll 1
    for (int slab = part; slab < Kernel_traits::kSlabs; slab += kShare) {
      uint32_t pairs[32];
      load_slab(slab, pairs);
      if constexpr (Kernel_traits::kScaledQuery) scale_bf16_pairs_to_fp16(pairs, up);
      uint32_t permuted[32];
      CUTE_UNROLL
      for (int p = 0; p < 32; ++p) permuted[p] = pairs[query_pair_source(p)];
      CUTE_UNROLL
      for (int k = 0; k < 8; ++k) *chunk(slab, k) = *reinterpret_cast<const uint4*>(&permuted[4 * k]);
    }
  }
  if (part == 0) storage.query_scale[row] = exp2_integer(-exponent);
}

// The copy warpgroup: the key blocks into shared memory, kStages deep, each stage refilled once
// its block's warpgroup is done with it, and each block handed to its warpgroup once landed.
// Threads of their own, because at most 256 lines are in flight and a block is more: issuing one
// waits for the lines ahead of it, which holds up nothing else here.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void fp8_copy_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                const Tile_position& pos, const Sequence_work& work, int batch) {
  using namespace cute;
  using Hand_offs = Fp8_hand_offs<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kStages = Kernel_traits::kStages;
  constexpr int kCopyRows = Kernel_traits::kCopyRows;
  const int copier = pos.tid;
  const int blocks = work.block_end - work.block_begin;

  const int* block_table = params.block_table_ptr + batch * params.block_table_batch_stride;
  const int page_log2 = zarn::page_size_log2(params.page_block_size);
  const uint8_t* const keys = static_cast<const uint8_t*>(params.k_ptr) + pos.kv_head * params.k_head_stride;
  cute::array<int, kCopyRows> copier_rows;
  CUTE_UNROLL
  for (int i = 0; i < kCopyRows; ++i) copier_rows[i] = Kernel_traits::copy_row(copier, i);
  using Key_pages = cute::array<int, kCopyRows>;
  // Block k of the sequence is block n = block_end - 1 - k of the cache.
  auto key_pages = [&](int k) {
    return block_pages<kBlockN>(block_table, work.block_end - 1 - k, page_log2, work.seqlen_k, copier_rows);
  };
  // Block k's rows into its stage, as one group of 16-byte copies, zero past the sequence's end.
  auto copy_key_block = [&](int k, const Key_pages& pages) {
    const int n = work.block_end - 1 - k;
    uint8_t* const stage = storage.kv_stages[k % kStages];
    CUTE_UNROLL
    for (int i = 0; i < kCopyRows; ++i) {
      const uint8_t* const source =
          keys + zarn::page_row_offset(pages[i], n * kBlockN + copier_rows[i], page_log2, params.k_batch_stride,
                                       params.k_row_stride);
      uint8_t* const row = stage + copier_rows[i] * Kernel_traits::kQKDim;
      if (pages[i] >= 0) {
        CUTE_UNROLL
        for (int c = 0; c < Kernel_traits::kCopyChunks; ++c) {
          const int offset = 16 * Kernel_traits::copy_chunk(copier, c);
          SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>::copy(*reinterpret_cast<const uint128_t*>(source + offset),
                                                     *reinterpret_cast<uint128_t*>(row + offset));
        }
      } else {
        CUTE_UNROLL
        for (int c = 0; c < Kernel_traits::kCopyChunks; ++c)
          *reinterpret_cast<uint128_t*>(row + 16 * Kernel_traits::copy_chunk(copier, c)) = uint128_t{};
      }
    }
    cute::cp_async_fence();
  };
  static_assert(kStages <= 4, "wait_copies waits with up to three later groups");
  if (blocks <= 0) return;
  // Block k once landed, with blocks [0, issued) copied.
  auto publish = [&](int k, int issued) {
    wait_copies(issued - 1 - k);
    Hand_offs::publish_tile(k % 2);
  };
  // Issuing copies waits for HBM to take them, a block's time each: blocks 0 and 1 go to their
  // warpgroups as soon as they have landed, each behind the next block's copies.
  const int first_issued = min(kStages, blocks);
  // The query's copies go to HBM ahead of the blocks': it is prepared while they land.
  Key_pages pages = key_pages(0);
  Hand_offs::wait_query_issued();
  for (int k = 0; k < first_issued; ++k) {
    copy_key_block(k, pages);
    if (k + 1 < first_issued) pages = key_pages(k + 1);
    if (k >= 1 && k <= 2) publish(k - 1, k + 1);
  }
  for (int k = max(0, first_issued - 1); k < min(2, blocks); ++k) publish(k, first_issued);
  // Looked up a block before their copies, so that the lookups' latency hides behind a block.
  Key_pages next_pages{};
  if (kStages < blocks) next_pages = key_pages(kStages);
  for (int k = 2; k < blocks; ++k) {
    // Block k - 2 is consumed: block k goes to the same warpgroup, then block k - 2 + kStages
    // into k - 2's stage.
    Hand_offs::wait_stage_free(k % 2);
    publish(k, min(k - 3 + kStages, blocks - 1) + 1);
    const int refill = k - 2 + kStages;
    if (refill < blocks) {
      const Key_pages pages = next_pages;
      if (refill + 1 < blocks) next_pages = key_pages(refill + 1);
      copy_key_block(refill, pages);
    }
  }
}

// Warpgroup 1: the query tile into shared memory, landed.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void fp8_copy_query(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                               const Tile_position& pos, int batch) {
  using namespace cute;
  using Hand_offs = Fp8_hand_offs<Kernel_traits>;
  using OutputElement = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows;
  typename Kernel_traits::GmemTiledCopyQ gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(pos.tid);
  Tensor sQ = make_tensor(make_smem_ptr(reinterpret_cast<OutputElement*>(storage.q_tile)), typename Kernel_traits::SmemLayoutQ{});
  Tensor tcRows = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<kRows>, Int<Kernel_traits::kQKDim>>{}));
  copy_query_rows<Kernel_traits>(params, pos, batch, gmem_tiled_copy, gmem_thr_copy.partition_D(sQ),
                                 [&](int mi) { return pos.first_row + get<0>(tcRows(0, mi, 0)) < params.seqlen_q; });
  cute::cp_async_fence();
  Hand_offs::publish_query_issued();
  cute::cp_async_wait<0>();
}

// The FP8 kernel's end of a sequence: the two warpgroups' row statistics and O^T merged, each
// warpgroup merging half of the value columns (M-tiles 4 g to 4 g + 3 of warpgroup g) after
// handing the other half to the other; the output normalised, the log-sum-exp, and the output or
// the piece through the staging tile.
template <typename Kernel_traits, typename SharedStorage, typename AccO>
__device__ __forceinline__ void fp8_finish_sequence(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                    SharedStorage& storage, const Tile_position& pos,
                                                    const Sequence_work& work, int batch, AccO& acc_o) {
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  constexpr int kTileValues = Kernel_traits::kTileValues;
  constexpr int kHalfTiles = Kernel_traits::kValueTiles / 2;
  constexpr int kVDim = Kernel_traits::kVDim;
  const int tid = pos.tid;
  const bool split = !work.owns_whole_sequence;
  // The accumulators' indices are compile-time: each warpgroup's half as a constant.
  auto finish_half = [&](auto half_constant) {
    constexpr int kHalf = decltype(half_constant)::value, kOther = 1 - kHalf;
    // Both warpgroups are done with the loop's shared memory and have written their statistics.
    Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
    CUTE_UNROLL
    for (int v = 0; v < kHalfTiles * kTileValues; v += 4) {
      const int first = kOther * kHalfTiles * kTileValues + v;
      storage.exchanged_output[kOther][v / 4][tid] =
          make_float4(acc_o(first), acc_o(first + 1), acc_o(first + 2), acc_o(first + 3));
    }
    Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
    // Each row's factors of this warpgroup's O^T and of the other's.
    float own[kSlots], other[kSlots];
    const int lse_row = (split ? work.split_slot * params.num_heads : batch * params.num_heads) + pos.head;
    float* const lse_out = (split ? params.lse_accum_ptr : params.lse_ptr) + lse_row * params.seqlen_q;
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) {
      const int row = slot_query_row(tid, q);
      float totals[2], maxima[2];
      CUTE_UNROLL
      for (int g = 0; g < 2; ++g) maxima[g] = storage.warpgroup_max[g][row], totals[g] = storage.warpgroup_sum[g][row];
      // A sequence without key blocks never prepared a query.
      const float undo = work.block_end > work.block_begin ? storage.query_scale[row] : 1.0f;
      const float row_max = fmaxf(maxima[0], maxima[1]), scale_log2 = scales.log2 * undo;
      own[q] = rescale_factor(maxima[kHalf], row_max, scale_log2);
      other[q] = rescale_factor(maxima[kOther], row_max, scale_log2);
      const float total = own[q] * totals[kHalf] + other[q] * totals[kOther];
      const float inverse = inverse_row_sum(total) * scales.value;
      own[q] *= inverse, other[q] *= inverse;
      if (kHalf == 0 && tid < 4 && pos.first_row + row < params.seqlen_q)
        lse_out[pos.first_row + row] = row_log_sum_exp(row_max, total, scales.natural * undo, split);
    }
    CUTE_UNROLL
    for (int v = 0; v < kHalfTiles * kTileValues; v += 4) {
      const float4 merged = storage.exchanged_output[kHalf][v / 4][tid];
      const float values[4] = {merged.x, merged.y, merged.z, merged.w};
      CUTE_UNROLL
      for (int i = 0; i < 4; ++i) {
        const int q = query_slot((v + i) % kTileValues), mine = kHalf * kHalfTiles * kTileValues + v + i;
        acc_o(mine) = fmaf(acc_o(mine), own[q], values[i] * other[q]);
      }
    }
    // Value v of M-tile `tile` of the accumulator is column value_column(.., tile, fragment_row_half(v))
    // of query row slot query_slot(v): each slot's sixteen columns are two 16-byte chunks, one of
    // each half.
    const int columns = value_column(tid, 0, 0);
    if (!split) {
      using Element = typename Kernel_traits::OutputElement;
      cute::Tensor sO = cute::make_tensor(cute::make_smem_ptr(storage.o_staging), typename Kernel_traits::SmemLayoutO{});
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) {
        const int v = 4 * (q / 2) + q % 2;
        uint4 chunk;
        uint32_t* const words = reinterpret_cast<uint32_t*>(&chunk);
        CUTE_UNROLL
        for (int j = 0; j < kHalfTiles; ++j) {
          const int tile = kHalfTiles * kHalf + j;
          words[j] = pack_pair<Element>(acc_o(v + kTileValues * tile), acc_o(v + 2 + kTileValues * tile));
        }
        *reinterpret_cast<uint4*>(&sO(slot_query_row(tid, q), columns + 8 * kHalf)) = chunk;
      }
    } else {
      float* const staging = storage.o_staging_accum;
      CUTE_UNROLL
      for (int q = 0; q < kSlots; ++q) {
        const int v = 4 * (q / 2) + q % 2, row = slot_query_row(tid, q);
        CUTE_UNROLL
        for (int tile = kHalfTiles * kHalf; tile < kHalfTiles * (kHalf + 1); ++tile)
          reinterpret_cast<float2*>(staging)[accum_staging_index(row, columns + 2 * tile, kVDim) / 2] =
              make_float2(acc_o(v + kTileValues * tile), acc_o(v + 2 + kTileValues * tile));
      }
    }
  };
  if (pos.warpgroup == 0) {
    finish_half(cute::Int<0>{});
  } else {
    finish_half(cute::Int<1>{});
  }
  if (!split) {
    copy_out_staged_output<Kernel_traits>(params, storage, pos, batch);
  } else {
    copy_out_staged_piece<Kernel_traits>(params, storage, pos, work);
  }
}

// The copy warpgroup's end of a sequence: fp8_finish_sequence's block barriers (the statistics
// written, the halves of O^T exchanged, the output staged), at which it has nothing to do.
template <typename Kernel_traits>
__device__ __forceinline__ void fp8_copier_finish_sequence() {
  for (int barrier = 0; barrier < 3; ++barrier) Warpgroup_hand_offs<Kernel_traits>::epilogue_boundary();
}

// One thread block of the FP8 kernel: as the 16-bit kernel's, over an e4m3 cache, with a third
// part, the copy warpgroup.
template <typename Kernel_traits, bool causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kThreads, 1)
    zarn_fwd_splitkv_mla_fp8_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  using namespace cute;
  extern __shared__ __align__(128) char smem_raw[];
  SharedStorage& storage = *reinterpret_cast<SharedStorage*>(smem_raw);

  const Tile_position pos = tile_position<Kernel_traits>(params);
  // The copy warpgroup's code and the others' never join: each part runs with its own registers,
  // and reads the partition once it has them, so that nothing loaded before lives across the change.
  if (pos.warpgroup == 2) {
    cutlass::arch::warpgroup_reg_dealloc<Kernel_traits::kCopyRegisters>();
    const Partition_span span = partition_span(params, blockIdx.z);
    if (span.empty(params)) return;
    for (int batch = span.start_idx; batch <= span.last_idx; ++batch) {
      if (batch != span.start_idx) Warpgroup_hand_offs<Kernel_traits>::next_sequence();
      const Sequence_work work = sequence_work(params, span, batch, Kernel_traits::kBlockN);
      fp8_copy_blocks<Kernel_traits>(params, storage, pos, work, batch);
      fp8_copier_finish_sequence<Kernel_traits>();
    }
    return;
  }
  cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kComputeRegisters>();
  const Partition_span span = partition_span(params, blockIdx.z);
  if (span.empty(params)) return;

  typename Kernel_traits::TiledMma tiled_mma;
  Tensor acc_o = partition_fragment_C(tiled_mma, Shape<Int<Kernel_traits::kVDim>, Int<Kernel_traits::kQueryRows>>{});
  static_assert(decltype(size(acc_o))::value == Kernel_traits::kValueTiles * Kernel_traits::kTileValues);
  const Call_scales scales = call_scales<Kernel_traits>(params);

  for (int batch = span.start_idx; batch <= span.last_idx; ++batch) {
    if (batch != span.start_idx) Warpgroup_hand_offs<Kernel_traits>::next_sequence();
    const Sequence_work work = sequence_work(params, span, batch, Kernel_traits::kBlockN);
    clear(acc_o);
    Slot_state<Kernel_traits::kQuerySlots> rows;
    CUTE_UNROLL
    for (int q = 0; q < Kernel_traits::kQuerySlots; ++q) rows.max[q] = -infinity(), rows.sum[q] = 0.0f;
    if (work.block_end > work.block_begin) {
      if (pos.warpgroup == 1) fp8_copy_query<Kernel_traits>(params, storage, pos, batch);
      // Warpgroup 1's copies have landed: both warpgroups prepare the query, and every thread's
      // share of it is written before the products read it.
      Fp8_hand_offs<Kernel_traits>::query_ready();
      prepare_query_tile<Kernel_traits>(params, storage, pos);
      cutlass::arch::fence_view_async_shared();
      Fp8_hand_offs<Kernel_traits>::query_ready();
    }
    fp8_warpgroup_blocks<Kernel_traits, causal>(params, scales, storage, pos, work, acc_o, rows);
    fp8_finish_sequence<Kernel_traits>(params, scales, storage, pos, work, batch, acc_o);
  }
}

// Merges the pieces of every split sequence: one block of 128 threads per output row.
template <typename T, typename ElementAccum, typename Index, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(128)
    zarn_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  static_assert(kMaxSplits % 32 == 0 && kHeadDimV == 4 * 128);
  constexpr int kSplitsPerLane = kMaxSplits / 32;
  __shared__ ElementAccum sLseScale[kMaxSplits];

  const int row_block = blockIdx.x;
  const int hs = params.num_heads * params.seqlen_q;
  const int batch = row_block / hs;
  const int row = row_block % hs;
  const int first_slot = params.num_splits_ptr[batch];
  const int actual_num_splits = params.num_splits_ptr[batch + 1] - first_slot;
  ZARN_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;

  const int warp = __shfl_sync(kFullWarpMask, static_cast<int>(threadIdx.x) / 32, 0);
  if (warp == 0) {
    const int lane = threadIdx.x % 32;
    ElementAccum lse[kSplitsPerLane];
    ElementAccum lse_max = -infinity();
    CUTE_UNROLL
    for (int j = 0; j < kSplitsPerLane; ++j) {
      const int s = lane + 32 * j;
      lse[j] = s < actual_num_splits ? params.lse_accum_ptr[(first_slot + s) * hs + row] : -infinity();
      lse_max = fmaxf(lse_max, lse[j]);
    }
    for (int offset = 16; offset >= 1; offset /= 2) lse_max = fmaxf(lse_max, __shfl_xor_sync(kFullWarpMask, lse_max, offset));
    lse_max = max_or_zero(lse_max);
    ElementAccum weight_sum = 0.0f;
    CUTE_UNROLL
    for (int j = 0; j < kSplitsPerLane; ++j) weight_sum += expf(lse[j] - lse_max);
    for (int offset = 16; offset >= 1; offset /= 2) weight_sum += __shfl_xor_sync(kFullWarpMask, weight_sum, offset);
    const ElementAccum merged_lse = merged_log_sum_exp(weight_sum, lse_max);
    if (threadIdx.x == 0) params.lse_ptr[row_block] = merged_lse;
    CUTE_UNROLL
    for (int j = 0; j < kSplitsPerLane; ++j) {
      const int s = lane + 32 * j;
      if (s < actual_num_splits) sLseScale[s] = split_weight(lse[j], merged_lse);
    }
  }
  __syncthreads();

  const int col = 4 * threadIdx.x;
  float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  const ElementAccum* o_accum = params.o_accum_ptr + (first_slot * hs + row) * kHeadDimV + col;
  for (int s = 0; s < actual_num_splits; ++s) {
    const float4 piece = *reinterpret_cast<const float4*>(o_accum);
    const ElementAccum w = sLseScale[s];
    acc.x = fmaf(w, piece.x, acc.x);
    acc.y = fmaf(w, piece.y, acc.y);
    acc.z = fmaf(w, piece.z, acc.z);
    acc.w = fmaf(w, piece.w, acc.w);
    o_accum += hs * kHeadDimV;
  }
  const int head = row / params.seqlen_q;
  const int q_row = row % params.seqlen_q;
  const Index offset = batch * params.o_batch_stride + q_row * params.o_row_stride + head * params.o_head_stride + col;
  *reinterpret_cast<uint2*>(static_cast<T*>(params.o_ptr) + offset) =
      make_uint2(pack_pair<T>(acc.x, acc.y), pack_pair<T>(acc.z, acc.w));
}

}  // namespace zarn

template <typename Element, int kMaxSplits>
void launch_combine(const Zarn_fwd_mla_params& params, cudaStream_t stream) {
  const dim3 grid(params.batch_size * params.num_heads * params.seqlen_q);
  zarn::zarn_fwd_splitkv_mla_combine_kernel<Element, float, long, 512, kMaxSplits><<<grid, 128, 0, stream>>>(params);
}

template <typename Kernel_traits, typename SharedStorage>
void run_zarn_splitkv_fwd_mla(Zarn_fwd_mla_params& params, cudaStream_t stream) {
  ZARN_ASSERT(zarn::page_size_log2(params.page_block_size) >= 0);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kQueryRows - 1) / Kernel_traits::kQueryRows;
  const auto kernel = [&] {
    if constexpr (Kernel_traits::kTransposedProducts) {
      return params.is_causal ? &zarn::zarn_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>
                              : &zarn::zarn_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>;
    } else {
      return params.is_causal ? &zarn::zarn_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                              : &zarn::zarn_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
    }
  }();
  constexpr int kSmemSize = sizeof(SharedStorage);
  static_assert(kSmemSize <= 232448, "the shared memory of one block per multiprocessor");
  ZARN_CUDA_CHECK(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemSize));
  kernel<<<dim3(num_m_block, params.num_heads, params.num_partitions), Kernel_traits::kThreads, kSmemSize, stream>>>(params);
  ZARN_CHECK_LAUNCH();

  using Element = typename Kernel_traits::OutputElement;
  if (params.num_partitions <= 32) {
    launch_combine<Element, 32>(params, stream);
  } else if (params.num_partitions <= 64) {
    launch_combine<Element, 64>(params, stream);
  } else if (params.num_partitions <= 96) {
    launch_combine<Element, 96>(params, stream);
  } else if (params.num_partitions <= 128) {
    launch_combine<Element, 128>(params, stream);
  } else if (params.num_partitions <= 160) {
    launch_combine<Element, 160>(params, stream);
  } else {
    ZARN_ASSERT(false);
  }
  ZARN_CHECK_LAUNCH();
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Zarn_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == 576, "the kernels are built for 576-wide query and key rows");
  ZARN_ASSERT(params.d_v == 512);
  ZARN_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Zarn_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  static_assert(zarn::check_shared_storage_layout<Kernel_traits>());
  // An FP8 cache (its scale given) is widened to fp16 in shared memory by a third warpgroup, a
  // bf16 query scaled into fp16 there; the products are the same.
  using Quantised_traits = Zarn_fwd_kernel_traits_mla<576, 64, 64, 12, cutlass::half_t, 512, cutlass::float_e4m3_t, T>;
  // Up to 32 query rows (heads per KV head times query positions) go to the kernel whose products
  // take them as N, in tiles of 16 or 32 rows; from 33 on, to the 64-row tiles.
  using Small_tile_traits = Zarn_fp8_kernel_traits_mla<T, 16>;
  using Wide_tile_traits = Zarn_fp8_kernel_traits_mla<T, 32>;
  if (params.kv_scale_ptr && params.seqlen_q <= Small_tile_traits::kQueryRows) {
    run_zarn_splitkv_fwd_mla<Small_tile_traits, zarn::Fp8SharedStorageMLA<Small_tile_traits>>(params, stream);
  } else if (params.kv_scale_ptr && params.seqlen_q <= Wide_tile_traits::kQueryRows) {
    run_zarn_splitkv_fwd_mla<Wide_tile_traits, zarn::Fp8SharedStorageMLA<Wide_tile_traits>>(params, stream);
  } else if (params.kv_scale_ptr) {
    run_zarn_splitkv_fwd_mla<Quantised_traits, zarn::SharedStorageMLA<Quantised_traits>>(params, stream);
  } else {
    run_zarn_splitkv_fwd_mla<Kernel_traits, zarn::SharedStorageMLA<Kernel_traits>>(params, stream);
  }
}
