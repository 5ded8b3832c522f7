// The split-KV attention kernel of 64-row query tiles, over 16-bit caches and, widened to fp16 by
// a third warpgroup, FP8 ones: zarn_fwd_splitkv_mla_kernel, its warpgroups and their hand-offs.
#pragma once

#include <cutlass/arch/reg_reconfig.h>

#include "attention_common.h"
#include "zarn_fwd_mla_traits.h"

namespace zarn {

// The kernel's roles, by warpgroup. The score warpgroup computes scores, the online softmax and
// its half of the output; the value warpgroup its half of the output from the score warpgroup's P
// (and with a 16-bit cache copies the query and the key blocks); with an FP8 cache, warpgroup 2,
// the loader, widens the key blocks into shared memory (and the value warpgroup copies the query).
enum Splitkv_role : int { kScoreWarpgroup = 0, kValueWarpgroup = 1 };

// The named barriers, one id each (CUTLASS's numbering).
enum class Splitkv_barrier : uint32_t {
  // The value warpgroup's: with a 16-bit cache, among its own warps; with an FP8 cache, its
  // reports to the score warpgroup (the query landed, then each block's P read), in that order.
  kValueWarpgroup,
  kProbabilitiesReady,
  kRowStatsReady,
  kTileReady0,
  kTileReady1,
  kStageFree0,
  kStageFree1,
  kFactorsReady,
  kCount,
};
static_assert(static_cast<uint32_t>(Splitkv_barrier::kCount) <= kNamedBarrierIds);

// The barrier protocol between the warpgroups. Per sequence, key blocks last first, and per key
// block n in stage n % 2:
//   tile_ready(stage)     the tile's filler arrives once block n has landed in shared memory (and
//                         is fenced): the value warpgroup with a 16-bit cache, whose arrival also
//                         says that it has read block n + 1's P and rescale factors, which the
//                         score warpgroup is about to overwrite; the loader with an FP8 cache. The
//                         score warpgroup waits there before its scores.
//   factors_ready         the score warpgroup arrives once the rescale factors of block n are in
//                         shared memory, before its exponentials; the value warpgroup waits there
//                         and rescales its half of the output meanwhile.
//   probabilities_ready   the score warpgroup arrives once P of block n is in shared memory; the
//                         value warpgroup waits there to read it.
//   stage_free(stage)     once their products of block n are done, for blocks with a block n - 2 to
//                         load into the stage: with a 16-bit cache the score warpgroup arrives and
//                         the value warpgroup waits there and copies block n - 2's values of the
//                         score warpgroup's half into the stage; with an FP8 cache both arrive, and
//                         the loader waits there and stores block n - 2.
//   values_read           16-bit caches, the value warpgroup alone, once its own products of block
//                         n are done: then block n - 2's values of its half go into the stage.
//   query_issued          FP8 caches, block-wide once a sequence (every role): the value warpgroup
//                         has issued the query's copies before the loader issues its first loads.
//   query_landed,         FP8 caches: the value warpgroup arrives once the query tile has landed
//   probabilities_read    (and a bf16 query is scaled), and once it has read the P and the rescale
//                         factors of each block but the last; the score warpgroup waits there
//                         before its first scores, and before it overwrites them with the next
//                         block's (with a 16-bit cache, the value warpgroup's tile says so).
//   row_stats_ready       after the last block, the score warpgroup's row statistics.
//   output_staged         the epilogue, twice a sequence, over the two warpgroups that write the
//                         output (the loader never reaches it): the loop's shared memory is free
//                         for the staging tile, then the tile is staged.
//   next_sequence         block-wide, between two sequences, behind a fence of the epilogue's writes.
// With a 16-bit cache, the value warpgroup refills block n's stage with block n - 2 in parts, each
// as soon as the readers of its columns are done (the key-only columns once block n's P is
// published, the score warpgroup's half once the stage is free, its own half after values_read),
// whether or not block n - 1 has landed: no one pair of full and empty barriers a stage describes
// that. The FP8 loader holds block n - 1 in its registers while it waits, and block n - 2 is on its
// way into L2.
template <typename Kernel_traits>
struct Splitkv_hand_offs {
  using Key_stage = Stage<2>;
  using Id = Splitkv_barrier;
  static constexpr int kWarpgroup = Kernel_traits::kWarpgroupThreads;
  // Threads of a barrier between two warpgroups, and of the epilogue.
  static constexpr int kPair = 2 * kWarpgroup;
  // A stage's release: the readers of the stage and its filler, every role of the block.
  static constexpr int kStageUsers = Kernel_traits::kThreads;
  static __device__ Named_barrier tile_ready(Key_stage s) { return named_barrier(Id::kTileReady0, kPair, s.index); }
  static __device__ Named_barrier stage_free(Key_stage s) {
    return named_barrier(Id::kStageFree0, kStageUsers, s.index);
  }
  static __device__ Named_barrier factors_ready() { return named_barrier(Id::kFactorsReady, kPair); }
  static __device__ Named_barrier probabilities_ready() { return named_barrier(Id::kProbabilitiesReady, kPair); }
  static __device__ Named_barrier row_stats_ready() { return named_barrier(Id::kRowStatsReady, kPair); }
  static __device__ Named_barrier values_read() { return named_barrier(Id::kValueWarpgroup, kWarpgroup); }
  static __device__ Named_barrier query_landed() { return named_barrier(Id::kValueWarpgroup, kPair); }
  static __device__ Named_barrier probabilities_read() { return named_barrier(Id::kValueWarpgroup, kPair); }
  static __device__ void query_issued() { __syncthreads(); }
  static __device__ void output_staged() { epilogue_barrier(kPair); }
  static __device__ void next_sequence() { next_sequence_barrier(); }
};

template <typename AccO>
__device__ __forceinline__ void scale_rows(AccO& acc_o, float r0_factor, float r8_factor) {
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_o); ++v) acc_o(v) *= fragment_row_half(v) == 0 ? r0_factor : r8_factor;
}

// Whether some thread of the warp has a rescale factor other than 1 (the warp's branch is uniform).
__device__ __forceinline__ bool rescales_rows(float r0_factor, float r8_factor) {
  return __any_sync(kFullWarpMask, r0_factor != 1.0f || r8_factor != 1.0f);
}

// The value warpgroup's half of the output by block n's rescale factors, unless they are all 1 in the warp.
template <typename AccO>
__device__ __forceinline__ void rescale_value_rows(AccO& acc_o, const float2& factor) {
  if (rescales_rows(factor.x, factor.y)) scale_rows(acc_o, factor.x, factor.y);
}

// O += P x V for this warpgroup's 256 value columns of key stage `stage`, issued; wait_value_product
// waits for it.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void issue_value_product(SharedStorage& storage, const Tile_position& pos,
                                                    TiledMmaO& tiled_mma_o, PFragment& tOrP, AccO& acc_o,
                                                    Stage<2> stage) {
  using namespace cute;
  // V is the key stage's bytes read by value column and token.
  auto thr_mma_o = tiled_mma_o.get_thread_slice(pos.tid);
  Tensor sV = make_tensor(make_smem_ptr(storage.k_tiles[stage.index]), typename Kernel_traits::SmemLayoutV{});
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

// An FP8 chunk of 16 cache columns widened into the fp16 tile at `offset` (key_copy_offset): the
// first 8 columns there, the other 8 in the neighbouring 16 bytes.
__device__ __forceinline__ void store_widened_chunk(uint8_t* stage_base, int offset, const uint4& narrow) {
  uint32_t wide[8];
  widen_e4m3x16(narrow, wide);
  *reinterpret_cast<uint4*>(stage_base + offset) = make_uint4(wide[0], wide[1], wide[2], wide[3]);
  *reinterpret_cast<uint4*>(stage_base + (offset ^ 16)) = make_uint4(wide[4], wide[5], wide[6], wide[7]);
}

// Eight e4m3 bytes (in order, the lower byte of each pair in the lower half) times `scale`, as four
// pairs of bf16. e4m3 widens to fp16 exactly, then to float32; the product is rounded once, to
// bf16, whose range holds every product of an e4m3 value and a float32 scale that float32 does. One
// block of PTX, each step over all eight before the next, so that they do not wait on one another.
__device__ __forceinline__ uint4 dequantise_e4m3x8(uint32_t low, uint32_t high, float scale) {
  uint4 d;
  asm("{\n"
      ".reg .b16 p<4>, h<8>;\n"
      ".reg .b32 w<4>;\n"
      ".reg .f32 f<8>;\n"
      "mov.b32 {p0, p1}, %4;\n"
      "mov.b32 {p2, p3}, %5;\n"
      "cvt.rn.f16x2.e4m3x2 w0, p0;\n"
      "cvt.rn.f16x2.e4m3x2 w1, p1;\n"
      "cvt.rn.f16x2.e4m3x2 w2, p2;\n"
      "cvt.rn.f16x2.e4m3x2 w3, p3;\n"
      "mov.b32 {h0, h1}, w0;\n"
      "mov.b32 {h2, h3}, w1;\n"
      "mov.b32 {h4, h5}, w2;\n"
      "mov.b32 {h6, h7}, w3;\n"
      "cvt.f32.f16 f0, h0;\n"
      "cvt.f32.f16 f1, h1;\n"
      "cvt.f32.f16 f2, h2;\n"
      "cvt.f32.f16 f3, h3;\n"
      "cvt.f32.f16 f4, h4;\n"
      "cvt.f32.f16 f5, h5;\n"
      "cvt.f32.f16 f6, h6;\n"
      "cvt.f32.f16 f7, h7;\n"
      "mul.f32 f0, f0, %6;\n"
      "mul.f32 f1, f1, %6;\n"
      "mul.f32 f2, f2, %6;\n"
      "mul.f32 f3, f3, %6;\n"
      "mul.f32 f4, f4, %6;\n"
      "mul.f32 f5, f5, %6;\n"
      "mul.f32 f6, f6, %6;\n"
      "mul.f32 f7, f7, %6;\n"
      "cvt.rn.bf16x2.f32 %0, f1, f0;\n"
      "cvt.rn.bf16x2.f32 %1, f3, f2;\n"
      "cvt.rn.bf16x2.f32 %2, f5, f4;\n"
      "cvt.rn.bf16x2.f32 %3, f7, f6;\n"
      "}\n"
      : "=r"(d.x), "=r"(d.y), "=r"(d.z), "=r"(d.w)
      : "r"(low), "r"(high), "f"(scale));
  return d;
}

// A packed row's chunk of 16 latent columns, times its group's scale, into the bf16 tile at
// `offset`, as store_widened_chunk places them: half a chunk at a time, so that few wide values
// are live.
__device__ __forceinline__ void store_dequantised_chunk(uint8_t* stage_base, int offset, const uint4& narrow,
                                                        float scale) {
  *reinterpret_cast<uint4*>(stage_base + offset) = dequantise_e4m3x8(narrow.x, narrow.y, scale);
  *reinterpret_cast<uint4*>(stage_base + (offset ^ 16)) = dequantise_e4m3x8(narrow.z, narrow.w, scale);
}

// Where a loader thread's chunks of a packed row lie, in 16-byte units from the row's start: its
// latent chunks as an e4m3 row's (lane + 4k, k < 8), the row's scales, then the two halves of its
// 16 rope columns (the rope is bf16: 32 bytes for 16 columns).
template <typename Kernel_traits>
struct Packed_row_chunks {
  static constexpr int kLatent = zarn::kPackedLatentChannels / Kernel_traits::kCacheChunkCols / Kernel_traits::kKeyCopyLanes;
  static constexpr int kScales = kLatent;
  static constexpr int kRope = kLatent + 1;
  static_assert(kLatent + 1 == Kernel_traits::kKeyCopyChunks, "the rope columns are the last chunk of a row");
  // The scale group of latent chunk k, the same for every lane: a step of k covers the lanes' 64
  // columns, which lie in one group.
  static constexpr int kStepColumns = Kernel_traits::kKeyCopyLanes * Kernel_traits::kCacheChunkCols;
  static_assert(zarn::kPackedGroupChannels % kStepColumns == 0);
  static constexpr int group(int k) { return zarn::packed_scale_group(k * kStepColumns); }
  __device__ static int chunk(int lane, int k) {
    return k < kLatent    ? lane + Kernel_traits::kKeyCopyLanes * k
           : k == kScales ? zarn::kPackedScalesOffset / 16
                          : zarn::kPackedRopeOffset / 16 + 2 * lane + (k - kRope);
  }
};

// The thread's rows of the cache's key blocks, as its copies into a stage distribute them.
template <typename Kernel_traits, typename CacheElement>
__device__ __forceinline__ auto key_copy_rows(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                              const Sequence_work& work, int batch) {
  return paged_rows<CacheElement, Kernel_traits::kBlockN, Kernel_traits::kKeyCopyRows>(
      params, pos, work, batch, [&](int i) { return Kernel_traits::key_copy_row(pos.tid, i); });
}

// An FP8 cache's loader: per key block, the thread's rows of the cache loaded into registers,
// widened into the block's stage once the readers of the stage's previous block are done, and
// handed to the score warpgroup. A block's loads go out as soon as the previous block is stored,
// so that they are in flight while the loader waits for the stage; the next block is prefetched
// into L2 meanwhile. A packed row's latent columns are dequantised by their group's scale; its
// rope columns, bf16 already, are copied into the stage from L2 (where the prefetch put them) first
// once it is free, so that they land while the loader dequantises: held with the rest, they would
// not fit the loader's registers.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void loader_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                              const Tile_position& pos, const Sequence_work& work, int batch) {
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  using Key_stage = typename Hand_offs::Key_stage;
  constexpr bool kPacked = Kernel_traits::kPackedCache;
  using Packed = Packed_row_chunks<Kernel_traits>;
  using Widened = std::conditional_t<kPacked, cutlass::bfloat16_t, cutlass::half_t>;
  static_assert(std::is_same_v<typename Kernel_traits::Element, Widened>,
                "e4m3 widens to fp16, a packed row dequantises to bf16");
  constexpr int kRows = Kernel_traits::kKeyCopyRows;
  constexpr int kChunks = Kernel_traits::kKeyCopyChunks;
  const int tid = pos.tid;
  const int lane = tid % Kernel_traits::kKeyCopyLanes;
  if (!work.has_blocks()) return;
  Hand_offs::query_issued();
  const auto cache = key_copy_rows<Kernel_traits, uint8_t>(params, pos, work, batch);
  uint4 chunks[kRows][kChunks];
  // Where the thread's chunk k of a row lies, in 16-byte units from the row's start: kKeyCopyLanes
  // chunks apart in an e4m3 row.
  auto chunk_index = [&](int k) { return kPacked ? Packed::chunk(lane, k) : Kernel_traits::key_copy_chunk(tid, k); };
  auto row_chunks = [&](int n, int i, int page) { return reinterpret_cast<const uint4*>(cache.row_bytes(n, i, page)); };
  // Row i of block n, zero past the sequence's end.
  auto load_row = [&](int n, int i, int page) {
    if (!cache.names_row(page)) {
      CUTE_UNROLL
      for (int k = 0; k < kChunks; ++k) chunks[i][k] = uint4{};
      return;
    }
    const uint4* const row = row_chunks(n, i, page);
    CUTE_UNROLL
    for (int k = 0; k < kChunks; ++k) chunks[i][k] = __ldg(row + chunk_index(k));
  };
  // Row i of block n into L2 a block before its loads: the thread's even chunks fall on each
  // 128-byte line of its row (of a packed row's latent channels; its last rope chunk, on the
  // row's last line for the row's last lane), so that HBM streams on while the loader holds a block
  // in its registers.
  auto prefetch_row = [&](int n, int i, int page) {
    if (!cache.names_row(page)) return;
    const uint4* const row = row_chunks(n, i, page);
    CUTE_UNROLL
    for (int k = 0; k < (kPacked ? Packed::kLatent : kChunks); k += 2)
      asm volatile("prefetch.global.L2 [%0];" ::"l"(row + chunk_index(k)));
    if constexpr (kPacked) asm volatile("prefetch.global.L2 [%0];" ::"l"(row + chunk_index(Packed::kRope + 1)));
  };
  uint8_t* const stage_base = reinterpret_cast<uint8_t*>(storage.k_tiles[0]);
  const int copy_base = Kernel_traits::key_copy_base(tid);
  // Row i's chunks k < kLatent (an e4m3 row's: all of them) into the stage.
  auto store_chunks = [&](uint8_t* base, int i) {
    CUTE_UNROLL
    for (int k = 0; k < (kPacked ? Packed::kLatent : kChunks); ++k) {
      const int offset = Kernel_traits::key_copy_offset(copy_base, i, k);
      if constexpr (kPacked) {
        const uint4& scales = chunks[i][Packed::kScales];
        const uint32_t group[4] = {scales.x, scales.y, scales.z, scales.w};
        store_dequantised_chunk(base, offset, chunks[i][k], __uint_as_float(group[Packed::group(k)]));
      } else {
        store_widened_chunk(base, offset, chunks[i][k]);
      }
    }
  };
  // A packed block's rope columns, bf16 already, copied straight into the stage (zero past the
  // sequence's end); the rows' pages looked up again, from L1, which holds them since the block's
  // loads.
  auto copy_rope = [&](uint8_t* base, int n) {
    const auto pages = cache.pages(n);
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      const int offset = Kernel_traits::key_copy_offset(copy_base, i, Packed::kLatent);
      cute::uint128_t* const dst[2] = {reinterpret_cast<cute::uint128_t*>(base + offset),
                                       reinterpret_cast<cute::uint128_t*>(base + (offset ^ 16))};
      if (cache.names_row(pages[i])) {
        const uint4* const row = row_chunks(n, i, pages[i]);
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h)
          cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(
              *reinterpret_cast<const cute::uint128_t*>(row + chunk_index(Packed::kRope + h)), *dst[h]);
      } else {
        *dst[0] = *dst[1] = cute::uint128_t{};
      }
    }
    cute::cp_async_fence();
  };

  // Looked up a block before their prefetch, so that the lookups' latency hides behind a block.
  auto pages = cache.pages(work.block_end - 1);
  auto ahead = work.block_end - 2 >= work.block_begin ? cache.pages(work.block_end - 2) : pages;
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const Key_stage stage = Key_stage::of_block(n);
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) load_row(n, i, pages[i]);
    uint8_t* const base = stage_base + stage.index * Kernel_traits::kStageBytes;
    // Block n - 1's prefetch: a packed block's a row before each row's store, so that the loader
    // does not stall on more requests than the memory system holds while its rows wait.
    const bool prefetches = n - 1 >= work.block_begin;
    constexpr int kRowsPrefetchedFirst = kPacked ? 1 : kRows;
    CUTE_UNROLL
    for (int i = 0; i < kRowsPrefetchedFirst; ++i)
      if (prefetches) prefetch_row(n - 1, i, ahead[i]);
    if (n + 2 < work.block_end) Hand_offs::stage_free(stage).sync();
    if constexpr (kPacked) copy_rope(base, n);
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      if (prefetches && i >= kRowsPrefetchedFirst) prefetch_row(n - 1, i, ahead[i]);
      // Block n - 2's pages, looked up once block n - 1's prefetch is out (when the loader has the
      // registers), so that their latency hides behind the last row's store.
      if (i == kRows - 1) {
        if (prefetches) pages = ahead;
        if (n - 2 >= work.block_begin) ahead = cache.pages(n - 2);
      }
      store_chunks(base, i);
    }
    if constexpr (kPacked) cute::cp_async_wait<0>();
    cutlass::arch::fence_view_async_shared();
    Hand_offs::tile_ready(stage).arrive();
  }
}

// A bf16 query tile, landed, scaled into fp16 in place for fp16 products: each row by the power of
// two that puts its largest magnitude in [2^14, 2^15), which keeps every element within 2^30 of it
// exact (rows with an infinity or NaN, and empty ones, are not scaled). Thread u of the value
// warpgroup converts the chunks it copied, tQsQ of rows tcRows where row_copied(i); the tiled copy
// gives a row to eight neighbouring lanes. What undoes the scaling goes to row_scale, where the
// rescale factors go later; rows past the query's end get 1.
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
    // Where the score warpgroup's threads of the row read it, each its own pair of rows, which it
    // overwrites later with the rescale factors.
    if (u % 8 < 4) storage.row_scale[thread_row_pair_index(row, u % 8)] = exp2_integer(-exponent);
  }
}

// S = Q K^T of key stage `stage` into acc_s (overwritten), waited for.
template <typename Kernel_traits, typename TiledMmaS, typename QFragment, typename KFragment, typename AccS>
__device__ __forceinline__ void block_scores(TiledMmaS& tiled_mma_s, const QFragment& tSrQ, const KFragment& tSrK,
                                             AccS& acc_s, Stage<2> stage) {
  using namespace cute;
  warpgroup_fence_operand(acc_s);
  warpgroup_arrive();
  tiled_mma_s.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = 0; k < Kernel_traits::kQKDim / 16; ++k) {
    cute::gemm(tiled_mma_s, tSrQ(_, _, k), tSrK(_, _, k, stage.index), acc_s);
    tiled_mma_s.accumulate_ = GMMA::ScaleOut::One;
  }
  warpgroup_commit_batch();
  warpgroup_wait<0>();
  warpgroup_fence_operand(acc_s);
}

// The block's maxima of the thread's two rows, with their running maxima: a tree per row over the
// thread's values, then over the quad of lanes that holds the row.
template <int kScoreValues, typename AccS>
__device__ __forceinline__ void block_row_maxima(const AccS& acc_s, const Row_statistics<2>& rows, float (&block_max)[2]) {
  float row_values[2][kScoreValues / 2];
  CUTE_UNROLL
  for (int v = 0; v < kScoreValues; ++v) row_values[fragment_row_half(v)][v / 4 * 2 + v % 2] = acc_s(v);
  fold_maxima<kScoreValues / 2>(row_values[0], row_values[1]);
  block_max[0] = fmaxf(rows.max[0], row_values[0][0]);
  block_max[1] = fmaxf(rows.max[1], row_values[1][0]);
  CUTE_UNROLL
  for (int lanes = 2; lanes >= 1; lanes /= 2) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) block_max[h] = fmaxf(block_max[h], __shfl_xor_sync(kFullWarpMask, block_max[h], lanes));
  }
}

// The rows' sums with the block's probabilities, the earlier blocks' rescaled by their factors.
template <int kScoreValues, typename AccS>
__device__ __forceinline__ void add_row_sums(const AccS& acc_s, bool first_block, const float (&factor)[2],
                                             Row_statistics<2>& rows) {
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
}

// P in the element type, into the register A operand (p_words) and into the P tile for the value
// warpgroup.
template <typename Kernel_traits, typename AccS>
__device__ __forceinline__ void store_probabilities(const AccS& acc_s, int tid, uint32_t* p_words, char* p_tile) {
  using Element = typename Kernel_traits::Element;
  CUTE_UNROLL
  for (int j = 0; j < Kernel_traits::kScoreValues / 4; ++j) {
    p_words[2 * j] = pack_pair<Element>(acc_s(4 * j), acc_s(4 * j + 1));
    p_words[2 * j + 1] = pack_pair<Element>(acc_s(4 * j + 2), acc_s(4 * j + 3));
    *reinterpret_cast<uint2*>(p_tile + p_tile_offset(j, tid)) = make_uint2(p_words[2 * j], p_words[2 * j + 1]);
  }
}

// The score warpgroup: per key block, S = Q K^T, the mask, the online softmax, the hand-off of P
// and the rescale factors, and its half of O += P V; then the hand-off of the row statistics.
template <typename Kernel_traits, bool causal, typename SharedStorage, typename TiledMmaO, typename PFragment,
          typename AccO>
__device__ __forceinline__ void score_warpgroup_blocks(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                       SharedStorage& storage, const Tile_position& pos,
                                                       const Sequence_work& work, TiledMmaO& tiled_mma_o,
                                                       PFragment& tOrP, uint32_t* p_words, AccO& acc_o,
                                                       Row_statistics<2>& rows, float (&natural_scale)[2]) {
  using namespace cute;
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  using Key_stage = typename Hand_offs::Key_stage;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kScoreValues = Kernel_traits::kScoreValues;
  const int tid = pos.tid;

  Tensor sQ = make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{});
  // Both key stages: (token, column, stage).
  Tensor sK = make_tensor(make_smem_ptr(storage.k_tiles[0]), typename Kernel_traits::SmemLayoutK{});
  typename Kernel_traits::TiledMmaS tiled_mma_s;
  auto thr_mma_s = tiled_mma_s.get_thread_slice(tid);
  Tensor tSrQ = thr_mma_s.partition_fragment_A(sQ);
  Tensor tSrK = thr_mma_s.partition_fragment_B(sK);
  Tensor acc_s = partition_fragment_C(tiled_mma_s, Shape<Int<Kernel_traits::kQueryRows>, Int<kBlockN>>{});
  static_assert(decltype(size(acc_s))::value == kScoreValues);

  int masked_left = masked_block_count<causal>(params, work, kBlockN);
  // The scores' scales of the thread's two rows, a scaled query's undone in them (and in the
  // caller's natural_scale).
  float scale_log2[2] = {scales.log2, scales.log2};

  if constexpr (Kernel_traits::kQuantisedCache) {
    if (work.has_blocks()) {
      Hand_offs::query_issued();
      Hand_offs::query_landed().sync();
    }
  }
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const Key_stage stage = Key_stage::of_block(n);
    const bool first_block = n == work.block_end - 1;
    const Block_slots slots = load_block_slots<kBlockN>(work, n);
    Hand_offs::tile_ready(stage).sync();
    if constexpr (Kernel_traits::kScaledQuery) {
      if (first_block) {
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h) {
          const float factor = storage.row_scale[2 * tid + h];
          scale_log2[h] = within_float_range(scales.log2 * factor);
          natural_scale[h] = within_float_range(scales.natural * factor);
        }
      }
    }
    block_scores<Kernel_traits>(tiled_mma_s, tSrQ, tSrK, acc_s, stage);
    if (masked_left >= 1) {
      const uint64_t named = named_keys(params, work, slots);
      if (masks_block(work, named)) {
        mask_scores<causal>(params, work, acc_s, [&](int v) { return n * kBlockN + fragment_col(tid, v); },
                            [&](int v) { return work.first_row + fragment_row(tid, v); }, named);
      }
    }

    // Both rows at once: the maxima, the probabilities, the earlier blocks' output rescaled where
    // a factor is not 1, then the sums.
    float block_max[2], factor[2], max_offset[2];
    block_row_maxima<kScoreValues>(acc_s, rows, block_max);
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const float reference = reference_row_max(rows.max[h], block_max[h], scale_log2[h]);
      max_offset[h] = row_max_offset(reference);
      factor[h] = first_block ? 0.0f : rescale_factor(rows.max[h], reference, scale_log2[h]);
      rows.max[h] = reference;
    }
    // The value warpgroup rescales its half of the output while these exponentials run.
    if constexpr (Kernel_traits::kQuantisedCache) {
      if (!first_block) Hand_offs::probabilities_read().sync();
    }
    *reinterpret_cast<float2*>(&storage.row_scale[2 * tid]) = make_float2(factor[0], factor[1]);
    Hand_offs::factors_ready().arrive();
    CUTE_UNROLL
    for (int v = 0; v < kScoreValues; ++v)
      acc_s(v) = probability(acc_s(v), scale_log2[fragment_row_half(v)], max_offset[fragment_row_half(v)]);
    // A warp whose factors are all 1 (and every warp on the first block, whose output is still
    // zero) leaves its output as it is; the fence keeps the compiler from sinking the multiplies
    // to the products.
    if (!first_block && rescales_rows(factor[0], factor[1])) scale_rows(acc_o, factor[0], factor[1]);
    warpgroup_fence_operand(acc_o);
    add_row_sums<kScoreValues>(acc_s, first_block, factor, rows);

    store_probabilities<Kernel_traits>(acc_s, tid, p_words, reinterpret_cast<char*>(storage.p_tile));
    Hand_offs::probabilities_ready().arrive();

    issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
    wait_value_product(tOrP, acc_o);
    if (n - 2 >= work.block_begin) Hand_offs::stage_free(stage).arrive();
    --masked_left;
  }
  *reinterpret_cast<float2*>(&storage.row_max[2 * tid]) = make_float2(rows.max[0], rows.max[1]);
  *reinterpret_cast<float2*>(&storage.row_sum[2 * tid]) = make_float2(rows.sum[0], rows.sum[1]);
  Hand_offs::row_stats_ready().arrive();
}

// The value warpgroup's part of the query tile by its tiled copy: body(copy, its chunks in shared
// memory, their coordinates, whether its row mi exists (the tile's padding rows are not copied)).
template <typename Kernel_traits, typename SharedStorage, typename Body>
__device__ __forceinline__ void with_query_chunks(SharedStorage& storage, const Tile_position& pos,
                                                  const Sequence_work& work, const Body& body) {
  using namespace cute;
  typename Kernel_traits::GmemTiledCopyQK gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(pos.tid);
  Tensor tcRows = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<Kernel_traits::kQueryRows>, Int<Kernel_traits::kQKDim>>{}));
  Tensor tQsQ = gmem_thr_copy.partition_D(make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{}));
  body(gmem_tiled_copy, tQsQ, tcRows, [&](int mi) { return work.has_row(get<0>(tcRows(0, mi, 0))); });
}

// The value warpgroup: the copies of the query tile's rows that exist into shared memory, issued;
// a bf16 query for fp16 products, once landed, is scaled by scale_landed_query.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void issue_query_copy(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                 const Tile_position& pos, const Sequence_work& work, int batch) {
  with_query_chunks<Kernel_traits>(storage, pos, work, [&](const auto& copy, const auto& tQsQ, const auto& tcRows, const auto& row_copied) {
    copy_query_rows<Kernel_traits>(params, pos, work, batch, copy, tQsQ, tcRows, row_copied);
  });
}

// The value warpgroup: its landed chunks of a bf16 query tile scaled into fp16 (scale_query_rows).
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void scale_landed_query(SharedStorage& storage, const Tile_position& pos,
                                                   const Sequence_work& work) {
  with_query_chunks<Kernel_traits>(storage, pos, work, [&](const auto&, const auto& tQsQ, const auto& tcRows, const auto& row_copied) {
    scale_query_rows(storage, pos.tid, tQsQ, tcRows, row_copied);
  });
}

// The value warpgroup: block n's P from the score warpgroup's tile into the register A operand.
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

// The value warpgroup, after the last block: the score warpgroup's row statistics.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void take_row_stats(const SharedStorage& storage, int tid, Row_statistics<2>& rows) {
  Splitkv_hand_offs<Kernel_traits>::row_stats_ready().sync();
  const float2 max_pair = *reinterpret_cast<const float2*>(&storage.row_max[2 * tid]);
  const float2 sum_pair = *reinterpret_cast<const float2*>(&storage.row_sum[2 * tid]);
  rows.max[0] = max_pair.x, rows.max[1] = max_pair.y;
  rows.sum[0] = sum_pair.x, rows.sum[1] = sum_pair.y;
}

// A part of a key block's copies: the thread's rows [rows_begin, rows_end) of the columns
// [columns_begin, columns_end).
struct Copy_part {
  int columns_begin, columns_end, rows_begin, rows_end;
};

// A 16-bit cache's copies of key blocks into their stages by the value warpgroup, in parts as the
// readers of the stage's columns finish: the key-only columns (past the value's) that the scores
// alone read, each warpgroup's half of the value columns, the score warpgroup's split after the
// thread's first row.
template <typename Kernel_traits>
struct Key_block_copies {
  using Element = typename Kernel_traits::Element;
  static constexpr int kRows = Kernel_traits::kKeyCopyRows;
  static constexpr int kVHalf = Kernel_traits::kVHalf;
  __device__ static constexpr Copy_part all_columns() { return {0, Kernel_traits::kQKDim, 0, kRows}; }
  __device__ static constexpr Copy_part key_only_columns() { return {Kernel_traits::kVDim, Kernel_traits::kQKDim, 0, kRows}; }
  __device__ static constexpr Copy_part score_half_first_row() { return {0, kVHalf, 0, 1}; }
  __device__ static constexpr Copy_part score_half_other_rows() { return {0, kVHalf, 1, kRows}; }
  __device__ static constexpr Copy_part value_half() { return {kVHalf, Kernel_traits::kVDim, 0, kRows}; }
  using Cache_rows = Paged_rows<Element, Kernel_traits::kBlockN, kRows>;
  // The thread's rows of a block in the cache (null past the sequence's end).
  using Sources = cute::array<const uint8_t*, kRows>;

  Cache_rows cache;
  uint8_t* stage_base;
  // A copy's destination is the thread's base plus offsets fixed at compile time.
  int copy_base;
  int tid;

  // Chunk k of a thread's row lies in slab k.
  __device__ static bool wanted(Copy_part part, int row_index, int k) {
    const int column = k * Kernel_traits::kSlabCols;
    return column >= part.columns_begin && column < part.columns_end && row_index >= part.rows_begin &&
           row_index < part.rows_end;
  }
  // Once per block.
  __device__ Sources sources(int n, const typename Cache_rows::Pages& pages) const {
    Sources rows;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) rows[i] = cache.names_row(pages[i]) ? cache.row_bytes(n, i, pages[i]) : nullptr;
    return rows;
  }
  // The part's copies of block n, issued (zero past the sequence's end); the caller commits them.
  __device__ void copy(int n, const Sources& rows, Copy_part part) const {
    uint8_t* const base = stage_base + Stage<2>::of_block(n).index * Kernel_traits::kStageBytes;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      CUTE_UNROLL
      for (int k = 0; k < Kernel_traits::kKeyCopyChunks; ++k) {
        if (!wanted(part, i, k)) continue;
        cute::uint128_t& dst = *reinterpret_cast<cute::uint128_t*>(base + Kernel_traits::key_copy_offset(copy_base, i, k));
        if (rows[i]) {
          const int chunk = Kernel_traits::key_copy_chunk(tid, k);
          cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(
              *reinterpret_cast<const cute::uint128_t*>(rows[i] + 16 * chunk), dst);
        } else {
          dst = cute::uint128_t{};
        }
      }
    }
  }
  __device__ void copy_group(int n, const Sources& rows, Copy_part part) const {
    copy(n, rows, part);
    cute::cp_async_fence();
  }
};

// Block n's copies have landed (those of the `later_groups` committed since may not have): it is
// handed to the score warpgroup; with the first block the query has landed too.
template <typename Kernel_traits>
__device__ __forceinline__ void publish_landed_block(int n, int later_groups) {
  wait_copies(later_groups);
  cutlass::arch::fence_view_async_shared();
  Splitkv_hand_offs<Kernel_traits>::tile_ready(Stage<2>::of_block(n)).arrive();
}

// The query tile and the sequence's last two key blocks, issued; the last handed over once landed.
// Both stages are free at the start: the second block's first parts go out before the first block
// is handed over, the rest after. Returns the second block's rows, for its last part.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ typename Key_block_copies<Kernel_traits>::Sources issue_first_blocks(
    const Zarn_fwd_mla_params& params, SharedStorage& storage, const Tile_position& pos, const Sequence_work& work,
    int batch, const Key_block_copies<Kernel_traits>& copies) {
  using Copies = Key_block_copies<Kernel_traits>;
  const int last = work.block_end - 1;
  issue_query_copy<Kernel_traits>(params, storage, pos, work, batch);
  copies.copy_group(last, copies.sources(last, copies.cache.pages(last)), Copies::all_columns());
  typename Copies::Sources second_rows{};
  const bool second = last - 1 >= work.block_begin;
  if (second) {
    second_rows = copies.sources(last - 1, copies.cache.pages(last - 1));
    copies.copy(last - 1, second_rows, Copies::key_only_columns());
    copies.copy_group(last - 1, second_rows, Copies::score_half_first_row());
  }
  publish_landed_block<Kernel_traits>(last, second ? 1 : 0);
  if (second) {
    copies.copy(last - 1, second_rows, Copies::score_half_other_rows());
    copies.copy_group(last - 1, second_rows, Copies::value_half());
  }
  return second_rows;
}

// A 16-bit cache's value warpgroup: the query tile and the key pages into shared memory, two stages
// deep, each stage refilled in parts as the readers of each part are done, with the page lookups a
// block ahead; per key block its half of O += P V with the score warpgroup's P; then the score
// warpgroup's row statistics.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void copying_value_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                     const Tile_position& pos, const Sequence_work& work, int batch,
                                                     TiledMmaO& tiled_mma_o, PFragment& tOrP, uint32_t* p_words,
                                                     AccO& acc_o, Row_statistics<2>& rows) {
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  using Key_stage = typename Hand_offs::Key_stage;
  using Copies = Key_block_copies<Kernel_traits>;
  static_assert(!Kernel_traits::kQuantisedCache);
  const int tid = pos.tid;
  const Copies copies{key_copy_rows<Kernel_traits, typename Kernel_traits::Element>(params, pos, work, batch),
                      reinterpret_cast<uint8_t*>(storage.k_tiles[0]), Kernel_traits::key_copy_base(tid), tid};

  typename Copies::Cache_rows::Pages next_pages{};
  // The rows of the block whose copies are going out, kept for its last part.
  typename Copies::Sources sources{};
  if (work.has_blocks()) {
    sources = issue_first_blocks<Kernel_traits>(params, storage, pos, work, batch, copies);
    if (work.block_end - 3 >= work.block_begin) next_pages = copies.cache.pages(work.block_end - 3);
  }

  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const Key_stage stage = Key_stage::of_block(n);
    const bool refill = n - 2 >= work.block_begin;
    Hand_offs::factors_ready().sync();
    const float2 factor = *reinterpret_cast<const float2*>(&storage.row_scale[2 * tid]);
    rescale_value_rows(acc_o, factor);
    Hand_offs::probabilities_ready().sync();
    // The score warpgroup has its scores: block n - 2's key-only columns can go into the stage
    // already, to keep the copies flowing while block n - 1 lands.
    if (refill) {
      sources = copies.sources(n - 2, next_pages);
      copies.copy_group(n - 2, sources, Copies::key_only_columns());
    }
    read_probabilities<Kernel_traits>(storage, tid, p_words);
    issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
    // Looked up a whole block before their first copies, behind which they may queue.
    if (n - 3 >= work.block_begin) next_pages = copies.cache.pages(n - 3);
    // The score warpgroup's half of the values once its products are done, a row of it before
    // block n - 1 is handed over: so that the copies keep flowing while block n - 1 lands, without
    // holding up the hand-off where block n - 1 has long landed.
    if (refill) {
      Hand_offs::stage_free(stage).sync();
      copies.copy_group(n - 2, sources, Copies::score_half_first_row());
    }
    // The score warpgroup may go on to block n - 1 (its scores queue behind these products) once
    // block n's P is in registers.
    if (n - 1 >= work.block_begin) publish_landed_block<Kernel_traits>(n - 1, refill ? 2 : 0);
    if (refill) copies.copy_group(n - 2, sources, Copies::score_half_other_rows());
    wait_value_product(tOrP, acc_o);
    // This warpgroup's half once all its warps' products are done.
    if (refill) {
      Hand_offs::values_read().sync();
      copies.copy_group(n - 2, sources, Copies::value_half());
    }
  }
  take_row_stats<Kernel_traits>(storage, tid, rows);
}

// An FP8 cache's value warpgroup: the query tile into shared memory (a bf16 query scaled for the
// fp16 products) for the score warpgroup; per key block its half of O += P V with the score
// warpgroup's P, the stage then released to the loader; then the score warpgroup's row statistics.
// With an e4m3 cache its products of block n wait for block n - 1's rescale factors, which the
// score warpgroup publishes once its scores of block n - 1 are done: so they run on the tensor
// pipe while the score warpgroup computes the softmax of block n - 1, not before its scores. With
// packed rows they go out as soon as block n's P is read, and release the stage when done: the
// loader's dequantisation of block n - 2, which waits for the stage, is the longer path there.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename PFragment, typename AccO>
__device__ __forceinline__ void value_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                             const Tile_position& pos, const Sequence_work& work, int batch,
                                             TiledMmaO& tiled_mma_o, PFragment& tOrP, uint32_t* p_words,
                                             AccO& acc_o, Row_statistics<2>& rows) {
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  using Key_stage = typename Hand_offs::Key_stage;
  if (work.has_blocks()) {
    issue_query_copy<Kernel_traits>(params, storage, pos, work, batch);
    cute::cp_async_fence();
    Hand_offs::query_issued();
    cute::cp_async_wait<0>();
    if constexpr (Kernel_traits::kScaledQuery) scale_landed_query<Kernel_traits>(storage, pos, work);
    cutlass::arch::fence_view_async_shared();
    Hand_offs::query_landed().arrive();
  }
  auto read_factors = [&] {
    Hand_offs::factors_ready().sync();
    return *reinterpret_cast<const float2*>(&storage.row_scale[2 * pos.tid]);
  };
  float2 factor = work.has_blocks() ? read_factors() : float2{};
  for (int n = work.block_end - 1; n >= work.block_begin; --n) {
    const Key_stage stage = Key_stage::of_block(n);
    rescale_value_rows(acc_o, factor);
    Hand_offs::probabilities_ready().sync();
    read_probabilities<Kernel_traits>(storage, pos.tid, p_words);
    if (n > work.block_begin) Hand_offs::probabilities_read().arrive();
    auto multiply_values = [&] {
      issue_value_product<Kernel_traits>(storage, pos, tiled_mma_o, tOrP, acc_o, stage);
      wait_value_product(tOrP, acc_o);
      if (n - 2 >= work.block_begin) Hand_offs::stage_free(stage).arrive();
    };
    constexpr bool kValuesFirst = Kernel_traits::kPackedCache;
    if constexpr (kValuesFirst) multiply_values();
    if (n > work.block_begin) factor = read_factors();
    if constexpr (!kValuesFirst) multiply_values();
  }
  take_row_stats<Kernel_traits>(storage, pos.tid, rows);
}

// The rows' totals over the quad of lanes that holds them, their log-sum-exp, and the output
// normalised by its sum (and for a whole sequence times the values' scale; a piece's the combine
// scales); each warpgroup on its half of the output.
template <typename AccO>
__device__ __forceinline__ void finish_rows(const Call_scales& scales, const float (&natural_scale)[2], bool split,
                                            Row_statistics<2>& rows, AccO& acc_o, float (&lse)[2]) {
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    float total = rows.sum[h];
    total += __shfl_xor_sync(kFullWarpMask, total, 2);
    total += __shfl_xor_sync(kFullWarpMask, total, 1);
    lse[h] = row_log_sum_exp(rows.max[h], total, natural_scale[h], split);
    rows.sum[h] = inverse_row_sum(total) * (split ? 1.0f : scales.value);
  }
  scale_rows(acc_o, rows.sum[0], rows.sum[1]);
}

// The log-sum-exp of the thread's rows, by the score warpgroup's first lane of each quad.
__device__ __forceinline__ void store_lse(const Zarn_fwd_mla_params& params, const Tile_position& pos,
                                          const Sequence_work& work, int batch, const float (&lse)[2]) {
  if (pos.warpgroup == kScoreWarpgroup && pos.tid % 4 == 0) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int row = fragment_row(pos.tid, 2 * h);
      if (work.has_row(row)) *lse_destination(params, pos, work, batch, work.first_row + row) = lse[h];
    }
  }
}

// A whole sequence's output: through shared memory by stmatrix, then 16-byte rows to out.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename AccO>
__device__ __forceinline__ void store_output(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                             const Tile_position& pos, const Sequence_work& work, int batch,
                                             TiledMmaO& tiled_mma_o, AccO& acc_o) {
  using namespace cute;
  using Element = typename Kernel_traits::OutputElement;
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  constexpr int kRows = Kernel_traits::kQueryRows;
  Hand_offs::output_staged();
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
  Hand_offs::output_staged();
  copy_out_staged_output<Kernel_traits>(params, storage, pos, work, batch);
}

// A piece of a split sequence: float32, through the staging tile, to the piece's slot of o_accum.
template <typename Kernel_traits, typename SharedStorage, typename AccO>
__device__ __forceinline__ void store_split_piece(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                  const Tile_position& pos, const Sequence_work& work, AccO& acc_o) {
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  constexpr int kVDim = Kernel_traits::kVDim;
  const int tid = pos.tid;
  Hand_offs::output_staged();
  float* const staging = storage.o_staging_accum;
  CUTE_UNROLL
  for (int v = 0; v < cute::size(acc_o); v += 2) {
    const int row = fragment_row(tid, v);
    const int col = pos.warpgroup * Kernel_traits::kVHalf + fragment_col(tid, v);
    // One 8-byte store per pair: two 4-byte stores would put rows r and r + 4 in one bank.
    reinterpret_cast<float2*>(staging)[accum_staging_index(row, col, kVDim) / 2] = make_float2(acc_o(v), acc_o(v + 1));
  }
  Hand_offs::output_staged();
  copy_out_staged_piece<Kernel_traits>(params, storage, pos, work);
}

// Warpgroup `kWarpgroup` (the score or the value warpgroup) over the sequences of partition
// blockIdx.z: per sequence its part of the key blocks, then the output. Each warpgroup runs its own
// instance, which never joins the other's, so that each may have its own registers.
template <typename Kernel_traits, bool causal, int kWarpgroup, typename SharedStorage>
__device__ __forceinline__ void product_warpgroup_sequences(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                            const Tile_position& pos) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  constexpr int kScoreValues = Kernel_traits::kScoreValues;
  typename Kernel_traits::TiledMmaO tiled_mma_o;
  Tensor acc_o = partition_fragment_C(tiled_mma_o, Shape<Int<Kernel_traits::kQueryRows>, Int<Kernel_traits::kVHalf>>{});
  static_assert(decltype(size(acc_o))::value == Kernel_traits::kOutputValues);
  Tensor rP = make_tensor<Element>(Shape<Int<kScoreValues>>{});
  Tensor tOrP = make_tensor(rP.data(), typename Kernel_traits::PFragmentLayout{});
  // P as pairs of elements: word 2j holds row r0's pair of column group j, word 2j + 1 row r0 + 8's.
  uint32_t* const p_words = reinterpret_cast<uint32_t*>(rP.data());
  const Call_scales scales = call_scales<Kernel_traits>(params);

  for_each_sequence<Kernel_traits, Hand_offs>(params, pos, [&](int batch, const Sequence_work& work) ZARN_INLINED_LAMBDA {
    clear(acc_o);
    Row_statistics<2> rows = empty_row_statistics<2>();
    // The log-sum-exp's scale of the thread's rows (the score warpgroup's; the value warpgroup
    // stores none).
    float natural_scale[2] = {scales.natural, scales.natural};
    if constexpr (kWarpgroup == kScoreWarpgroup) {
      score_warpgroup_blocks<Kernel_traits, causal>(params, scales, storage, pos, work, tiled_mma_o, tOrP, p_words, acc_o,
                                                    rows, natural_scale);
    } else if constexpr (Kernel_traits::kQuantisedCache) {
      value_blocks<Kernel_traits>(params, storage, pos, work, batch, tiled_mma_o, tOrP, p_words, acc_o, rows);
    } else {
      copying_value_blocks<Kernel_traits>(params, storage, pos, work, batch, tiled_mma_o, tOrP, p_words, acc_o, rows);
    }
    float lse[2];
    finish_rows(scales, natural_scale, work.split(), rows, acc_o, lse);
    store_lse(params, pos, work, batch, lse);
    if (!work.split()) {
      store_output<Kernel_traits>(params, storage, pos, work, batch, tiled_mma_o, acc_o);
    } else {
      store_split_piece<Kernel_traits>(params, storage, pos, work, acc_o);
    }
  });
}

// One thread block: query tile blockIdx.x of KV head blockIdx.y, over the sequences and key
// ranges of partition blockIdx.z, in the roles of Splitkv_role.
template <typename Kernel_traits, bool causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kThreads, 1)
    zarn_fwd_splitkv_mla_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  using Hand_offs = Splitkv_hand_offs<Kernel_traits>;
  SharedStorage& storage = shared_storage<SharedStorage>();
  // Each role reads the partition once it has its registers, so that nothing loaded before lives
  // across the change.
  const Tile_position pos = tile_position<Kernel_traits>();
  if (pos.warpgroup == kScoreWarpgroup) {
    if constexpr (Kernel_traits::kQuantisedCache) cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kScoreRegisters>();
    product_warpgroup_sequences<Kernel_traits, causal, kScoreWarpgroup>(params, storage, pos);
  } else if (pos.warpgroup == kValueWarpgroup) {
    if constexpr (Kernel_traits::kQuantisedCache) cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kValueRegisters>();
    product_warpgroup_sequences<Kernel_traits, causal, kValueWarpgroup>(params, storage, pos);
  } else if constexpr (Kernel_traits::kQuantisedCache) {
    cutlass::arch::warpgroup_reg_dealloc<Kernel_traits::kLoaderRegisters>();
    for_each_sequence<Kernel_traits, Hand_offs>(params, pos, [&](int batch, const Sequence_work& work) ZARN_INLINED_LAMBDA {
      loader_blocks<Kernel_traits>(params, storage, pos, work, batch);
    });
  }
}

}  // namespace zarn
