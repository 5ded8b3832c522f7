// The FP8 kernel of small query tiles (16 or 32 rows), with both products transposed:
// zarn_fwd_splitkv_mla_transposed_kernel, its warpgroups and their hand-offs.
//
// The two compute warpgroups take a sequence's key blocks in turn (last first), each with its own
// running statistics and O^T: per block, S^T = K Q^T with the cache's bytes converted into the A
// operand as they go, the mask, the online softmax over the block's keys (the warpgroup's four
// warps' maxima through shared memory), P into its tile, and O^T += V^T P^T, the values again
// converted from the stage. Neither waits for the other within the sequence; at its end each
// merges both's statistics and half of both's O^T. The loader keeps kStages key blocks in flight,
// with the registers it does not need given to the others (O^T of 32 rows is 128 accumulators a
// thread); compute warpgroup 1 copies the query, and both prepare it.
#pragma once

#include <cutlass/arch/reg_reconfig.h>

#include "attention_common.h"
#include "transposed_fragments.h"
#include "zarn_fwd_mla_traits.h"

namespace zarn {

// The kernel's roles, by warpgroup: compute warpgroups 0 and 1, and the loader.
constexpr int kTransposedLoaderWarpgroup = 2;

// The named barriers, one id each (CUTLASS's numbering).
enum class Transposed_barrier : uint32_t {
  kQueryIssued,
  kTileReady0,
  kTileReady1,
  kStageFree0,
  kStageFree1,
  kWarpgroupWarps0,
  kWarpgroupWarps1,
  kQueryReady,
  kCount,
};
static_assert(static_cast<uint32_t>(Transposed_barrier::kCount) <= kNamedBarrierIds);

// The barrier protocol. Block k of a sequence (k = 0 its last) is compute warpgroup g = k % 2's,
// and each compute warpgroup has its own pair of barriers with the loader:
//   tile_ready(g)        the loader arrives once block k has landed; warpgroup g waits before its
//                        scores. From block 2 on, the loader arrives for block k once warpgroup g
//                        has freed block k - 2's stage, so that it has passed block k - 2's wait.
//   stage_free(g)        warpgroup g arrives once its products of block k are done; the loader
//                        waits, arrives at tile_ready(g) for block k + 2 and copies block
//                        k + kStages into the stage. For every block but a warpgroup's last of
//                        the sequence.
//   warpgroup_warps(g)   warpgroup g alone: its warps' maxima, then its warps' P.
//   query_issued         compute warpgroup 1 arrives once it has issued the query's copies; the
//                        loader waits before its first block's, so that the query lands first and
//                        is prepared while the blocks land.
//   query_ready          both compute warpgroups, three times a sequence: the query has landed;
//                        each part of each row has its largest magnitude in shared memory (bf16
//                        queries); both have prepared their parts.
//   output_staged        the epilogue, three times a sequence, over both compute warpgroups (the
//                        loader never reaches it): the statistics are written and the loop's
//                        shared memory is free; the halves of O^T are exchanged; the output is
//                        staged.
//   next_sequence        block-wide, between two sequences, behind a fence of the epilogue's writes.
template <typename Kernel_traits>
struct Transposed_hand_offs {
  using Id = Transposed_barrier;
  static constexpr int kWarpgroup = Kernel_traits::kWarpgroupThreads;
  static constexpr int kWithLoader = kWarpgroup + Kernel_traits::kLoaderThreads;
  static constexpr int kComputeThreads = 2 * kWarpgroup;
  static __device__ Named_barrier tile_ready(int g) { return named_barrier(Id::kTileReady0, kWithLoader, g); }
  static __device__ Named_barrier stage_free(int g) { return named_barrier(Id::kStageFree0, kWithLoader, g); }
  static __device__ void warpgroup_warps(int g) {
    named_barrier(Id::kWarpgroupWarps0, kWarpgroup, g).sync();
  }
  static __device__ Named_barrier query_issued() { return named_barrier(Id::kQueryIssued, kWithLoader); }
  static __device__ void query_ready() { named_barrier(Id::kQueryReady, kComputeThreads).sync(); }
  static __device__ void output_staged() { epilogue_barrier(kComputeThreads); }
  static __device__ void next_sequence() { next_sequence_barrier(); }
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
__device__ __forceinline__ void issue_transposed_value_product(const uint8_t* stage,
                                                               typename Kernel_traits::Element* p_tile, int tid,
                                                               AccO& acc_o) {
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

// The block's maxima of the thread's query rows over its warpgroup's keys, with their running
// maxima: over the thread's two keys, its warp's 16 (every row's exchange issued before any
// maximum is taken), then the four warps' through shared memory, whose loads take the rows' score
// scales along.
template <typename Kernel_traits, typename SharedStorage, typename AccS>
__device__ __forceinline__ void warpgroup_block_maxima(SharedStorage& storage, const Tile_position& pos,
                                                       const AccS& acc_s,
                                                       const Row_statistics<Kernel_traits::kQuerySlots>& rows,
                                                       float (&m)[Kernel_traits::kQuerySlots],
                                                       float2 (&score_scale_log2)[Kernel_traits::kQuerySlots / 2]) {
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  constexpr int kScoreValues = Kernel_traits::kTileValues;
  const int g = pos.warpgroup, tid = pos.tid;
  const int warp = tid / 32, quad_row = (tid % 32) / 4;
  float(&warp_max)[4][Kernel_traits::kQueryRows] = storage.warp_max[g];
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
  Transposed_hand_offs<Kernel_traits>::warpgroup_warps(g);
  float2 shared_max[kSlots / 2][4];
  CUTE_UNROLL
  for (int pair = 0; pair < kSlots / 2; ++pair) {
    const int row = slot_query_row(tid, 2 * pair);
    CUTE_UNROLL
    for (int w = 0; w < 4; ++w) shared_max[pair][w] = *reinterpret_cast<const float2*>(&warp_max[w][row]);
    score_scale_log2[pair] = *reinterpret_cast<const float2*>(&storage.score_scale_log2[row]);
  }
  CUTE_UNROLL
  for (int q = 0; q < kSlots; ++q) m[q] = rows.max[q];
  CUTE_UNROLL
  for (int w = 0; w < 4; ++w) {
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) m[q] = fmaxf(m[q], q % 2 ? shared_max[q / 2][w].y : shared_max[q / 2][w].x);
  }
}

// Compute warpgroup g's key blocks of the sequence (k = g, g + 2, ..): per block, S^T, the mask,
// the online softmax, P into the warpgroup's tile and O^T += V^T P^T; then its row statistics to
// shared memory. (The statistics' code stays inline: as a function of its own it costs the 32-row
// tile a spilled register.)
template <typename Kernel_traits, bool causal, typename SharedStorage, typename AccO>
__device__ __forceinline__ void transposed_warpgroup_blocks(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                            SharedStorage& storage, const Tile_position& pos,
                                                            const Sequence_work& work, AccO& acc_o,
                                                            Row_statistics<Kernel_traits::kQuerySlots>& rows) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using Hand_offs = Transposed_hand_offs<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  const int g = pos.warpgroup, tid = pos.tid;
  const int warp = tid / 32, quad_row = (tid % 32) / 4;
  const int blocks = work.block_end - work.block_begin;

  Tensor sQ = make_tensor(make_smem_ptr(storage.q_tile), typename Kernel_traits::SmemLayoutQ{});
  typename Kernel_traits::TiledMma tiled_mma;
  Tensor tSrQ = tiled_mma.get_thread_slice(tid).partition_fragment_B(sQ);
  Tensor acc_s = partition_fragment_C(tiled_mma, Shape<Int<kBlockN>, Int<Kernel_traits::kQueryRows>>{});
  static_assert(decltype(size(acc_s))::value == Kernel_traits::kTileValues);

  const int masked_blocks = masked_block_count<causal>(params, work, kBlockN);
  Element* const p_tile = storage.p_tiles[g];
  char* const p_bytes = reinterpret_cast<char*>(p_tile);

  for (int k = g; k < blocks; k += 2) {
    const int n = work.block_end - 1 - k;
    const uint8_t* const stage = storage.kv_stages[k % Kernel_traits::kStages];
    const bool first_block = k == g;
    const Block_slots slots = load_block_slots<kBlockN>(work, n);
    Hand_offs::tile_ready(g).sync();
    key_slab_scores<Kernel_traits>(stage, tid, tSrQ, acc_s);
    if (k < masked_blocks) {
      const uint64_t named = named_keys(params, work, slots);
      if (masks_block(work, named)) {
        mask_scores<causal>(params, work, acc_s, [&](int v) { return n * kBlockN + fragment_row(tid, v); },
                            [&](int v) { return work.first_row + fragment_col(tid, v); }, named);
      }
    }
    // Each step over all the thread's rows before the next: the maxima, the factors, the
    // probabilities, the output rescaled, then the sums and P.
    float m[kSlots], scale_log2[kSlots], factor[kSlots], offset[kSlots], p[kSlots][2];
    float2 row_scale_log2[kSlots / 2];
    warpgroup_block_maxima<Kernel_traits>(storage, pos, acc_s, rows, m, row_scale_log2);
    CUTE_UNROLL
    for (int q = 0; q < kSlots; ++q) {
      scale_log2[q] = q % 2 ? row_scale_log2[q / 2].y : row_scale_log2[q / 2].x;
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
      for (int v = 0; v < size(acc_o); ++v) acc_o(v) *= factor[query_slot(v % Kernel_traits::kTileValues)];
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
    issue_transposed_value_product<Kernel_traits>(stage, p_tile, tid, acc_o);
    warpgroup_wait<0>();
    warpgroup_fence_operand(acc_o);
    if (k + 2 < blocks) Hand_offs::stage_free(g).arrive();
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

// A landed query tile made ready for the products, by both compute warpgroups: each row's columns
// permuted within their slabs (query_pair_source), a bf16 row scaled into fp16 by the power of two
// that puts its largest magnitude in [2^14, 2^15) (as the 64-row kernel's scale_query_rows); what
// undoes the scaling to query_scale, and the row's score scale with it to score_scale_log2.
// kThreadsPerQueryRow threads to a row, taking its slabs in turn. Rows past the query's end are
// left.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void prepare_query_tile(const Call_scales& scales, SharedStorage& storage,
                                                   const Tile_position& pos, const Sequence_work& work) {
  constexpr int kShare = Kernel_traits::kThreadsPerQueryRow;
  // A warp's lanes take consecutive rows of one slab, so that its loads and stores of a chunk
  // fall into all bank groups.
  const int preparer = static_cast<int>(threadIdx.x);  // warpgroup 0 and 1: threads 0 to 255
  const int row = preparer % Kernel_traits::kQueryRows, part = preparer / Kernel_traits::kQueryRows;
  const bool copied = work.has_row(row);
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
    Transposed_hand_offs<Kernel_traits>::query_ready();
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
  if (part == 0) {
    const float undo = exp2_integer(-exponent);
    storage.query_scale[row] = undo;
    storage.score_scale_log2[row] = within_float_range(scales.log2 * undo);
  }
}

// The loader: the key blocks into shared memory, kStages deep, each stage refilled once its
// block's warpgroup is done with it, and each block handed to its warpgroup once landed. Threads
// of their own, because at most 256 lines are in flight and a block is more: issuing one waits
// for the lines ahead of it, which holds up nothing else here.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void loader_copy_blocks(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                   const Tile_position& pos, const Sequence_work& work, int batch) {
  using namespace cute;
  using Hand_offs = Transposed_hand_offs<Kernel_traits>;
  constexpr int kStages = Kernel_traits::kStages;
  constexpr int kCopyRows = Kernel_traits::kCopyRows;
  const int loader = pos.tid;
  const int blocks = work.block_end - work.block_begin;
  const auto cache = paged_rows<uint8_t, Kernel_traits::kBlockN, kCopyRows>(
      params, pos, work, batch, [&](int i) { return Kernel_traits::copy_row(loader, i); });
  using Key_pages = typename decltype(cache)::Pages;
  // Block k of the sequence is block n = block_end - 1 - k of the cache.
  auto key_pages = [&](int k) { return cache.pages(work.block_end - 1 - k); };
  // Block k's rows into its stage, as one group of 16-byte copies, zero past the sequence's end.
  auto copy_key_block = [&](int k, const Key_pages& pages) {
    const int n = work.block_end - 1 - k;
    uint8_t* const stage = storage.kv_stages[k % kStages];
    CUTE_UNROLL
    for (int i = 0; i < kCopyRows; ++i) {
      const uint8_t* const source = cache.row_bytes(n, i, pages[i]);
      uint8_t* const row = stage + cache.rows[i] * Kernel_traits::kQKDim;
      if (cache.names_row(pages[i])) {
        CUTE_UNROLL
        for (int c = 0; c < Kernel_traits::kCopyChunks; ++c) {
          const int offset = 16 * Kernel_traits::copy_chunk(loader, c);
          SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>::copy(*reinterpret_cast<const uint128_t*>(source + offset),
                                                     *reinterpret_cast<uint128_t*>(row + offset));
        }
      } else {
        CUTE_UNROLL
        for (int c = 0; c < Kernel_traits::kCopyChunks; ++c)
          *reinterpret_cast<uint128_t*>(row + 16 * Kernel_traits::copy_chunk(loader, c)) = uint128_t{};
      }
    }
    cute::cp_async_fence();
  };
  static_assert(kStages <= 4, "wait_copies waits with up to three later groups");
  if (blocks <= 0) return;
  // Block k once landed, with blocks [0, issued) copied.
  auto publish = [&](int k, int issued) {
    wait_copies(issued - 1 - k);
    Hand_offs::tile_ready(k % 2).arrive();
  };
  // Issuing copies waits for HBM to take them, a block's time each: blocks 0 and 1 go to their
  // warpgroups as soon as they have landed, each behind the next block's copies.
  const int first_issued = min(kStages, blocks);
  // The query's copies go to HBM ahead of the blocks': it is prepared while they land.
  Key_pages pages = key_pages(0);
  Hand_offs::query_issued().sync();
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
    Hand_offs::stage_free(k % 2).sync();
    publish(k, min(k - 3 + kStages, blocks - 1) + 1);
    const int refill = k - 2 + kStages;
    if (refill < blocks) {
      const Key_pages pages = next_pages;
      if (refill + 1 < blocks) next_pages = key_pages(refill + 1);
      copy_key_block(refill, pages);
    }
  }
}

// Compute warpgroup 1: the query tile into shared memory, landed.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_query_tile(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                const Tile_position& pos, const Sequence_work& work, int batch) {
  using namespace cute;
  using OutputElement = typename Kernel_traits::OutputElement;
  constexpr int kRows = Kernel_traits::kQueryRows;
  typename Kernel_traits::GmemTiledCopyQ gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(pos.tid);
  Tensor sQ = make_tensor(make_smem_ptr(reinterpret_cast<OutputElement*>(storage.q_tile)), typename Kernel_traits::SmemLayoutQ{});
  Tensor tcRows = gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<kRows>, Int<Kernel_traits::kQKDim>>{}));
  copy_query_rows<Kernel_traits>(params, pos, work, batch, gmem_tiled_copy, gmem_thr_copy.partition_D(sQ), tcRows,
                                 [&](int mi) { return work.has_row(get<0>(tcRows(0, mi, 0))); });
  cute::cp_async_fence();
  Transposed_hand_offs<Kernel_traits>::query_issued().arrive();
  cute::cp_async_wait<0>();
}

// The half of the merged output that compute warpgroup kHalf stores: the row's factors of its own
// O^T and of the other's (normalised), the log-sum-exp (warpgroup 0), and the two halves merged,
// then for a whole sequence times the values' scale (a piece's the combine scales).
template <typename Kernel_traits, int kHalf, typename SharedStorage, typename AccO>
__device__ __forceinline__ void merge_output_half(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                  SharedStorage& storage, const Tile_position& pos,
                                                  const Sequence_work& work, int batch, AccO& acc_o) {
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  constexpr int kTileValues = Kernel_traits::kTileValues;
  constexpr int kHalfTiles = Kernel_traits::kValueTiles / 2;
  constexpr int kOther = 1 - kHalf;
  const int tid = pos.tid;
  float own[kSlots], other[kSlots];
  const float value_scale = work.split() ? 1.0f : scales.value;
  CUTE_UNROLL
  for (int q = 0; q < kSlots; ++q) {
    const int row = slot_query_row(tid, q);
    float totals[2], maxima[2];
    CUTE_UNROLL
    for (int g = 0; g < 2; ++g) maxima[g] = storage.warpgroup_max[g][row], totals[g] = storage.warpgroup_sum[g][row];
    // A sequence without key blocks never prepared a query.
    const float undo = work.has_blocks() ? storage.query_scale[row] : 1.0f;
    const float row_max = fmaxf(maxima[0], maxima[1]), scale_log2 = within_float_range(scales.log2 * undo);
    own[q] = rescale_factor(maxima[kHalf], row_max, scale_log2);
    other[q] = rescale_factor(maxima[kOther], row_max, scale_log2);
    const float total = own[q] * totals[kHalf] + other[q] * totals[kOther];
    const float inverse = inverse_row_sum(total);
    own[q] *= inverse, other[q] *= inverse;
    if (kHalf == 0 && tid < 4 && work.has_row(row))
      *lse_destination(params, pos, work, batch, work.first_row + row) =
          row_log_sum_exp(row_max, total, within_float_range(scales.natural * undo), work.split());
  }
  CUTE_UNROLL
  for (int v = 0; v < kHalfTiles * kTileValues; v += 4) {
    const float4 merged = storage.exchanged_output[kHalf][v / 4][tid];
    const float values[4] = {merged.x, merged.y, merged.z, merged.w};
    CUTE_UNROLL
    for (int i = 0; i < 4; ++i) {
      const int q = query_slot((v + i) % kTileValues), mine = kHalf * kHalfTiles * kTileValues + v + i;
      acc_o(mine) = fmaf(acc_o(mine), own[q], values[i] * other[q]) * value_scale;
    }
  }
}

// Compute warpgroup kHalf's merged half of O^T into the staging tile: value v of M-tile `tile` of
// the accumulator is column value_column(.., tile, fragment_row_half(v)) of query row slot
// query_slot(v), so each slot's sixteen columns are two 16-byte chunks, one of each half.
template <typename Kernel_traits, int kHalf, typename SharedStorage, typename AccO>
__device__ __forceinline__ void stage_output_half(SharedStorage& storage, const Tile_position& pos, bool split,
                                                  const AccO& acc_o) {
  constexpr int kSlots = Kernel_traits::kQuerySlots;
  constexpr int kTileValues = Kernel_traits::kTileValues;
  constexpr int kHalfTiles = Kernel_traits::kValueTiles / 2;
  const int tid = pos.tid;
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
        reinterpret_cast<float2*>(staging)[accum_staging_index(row, columns + 2 * tile, Kernel_traits::kVDim) / 2] =
            make_float2(acc_o(v + kTileValues * tile), acc_o(v + 2 + kTileValues * tile));
    }
  }
}

// The end of a sequence: the two compute warpgroups' row statistics and O^T merged, each
// warpgroup merging half of the value columns (M-tiles 4 g to 4 g + 3 of warpgroup g) after
// handing the other half to the other; the output normalised, the log-sum-exp, and the output or
// the piece through the staging tile.
template <typename Kernel_traits, typename SharedStorage, typename AccO>
__device__ __forceinline__ void merge_and_store_sequence(const Zarn_fwd_mla_params& params, const Call_scales& scales,
                                                         SharedStorage& storage, const Tile_position& pos,
                                                         const Sequence_work& work, int batch, AccO& acc_o) {
  using Hand_offs = Transposed_hand_offs<Kernel_traits>;
  constexpr int kHalfValues = Kernel_traits::kValueTiles / 2 * Kernel_traits::kTileValues;
  // The accumulators' indices are compile-time: each warpgroup's half as a constant.
  auto finish_half = [&](auto half_constant) {
    constexpr int kHalf = decltype(half_constant)::value, kOther = 1 - kHalf;
    Hand_offs::output_staged();
    CUTE_UNROLL
    for (int v = 0; v < kHalfValues; v += 4) {
      const int first = kOther * kHalfValues + v;
      storage.exchanged_output[kOther][v / 4][pos.tid] =
          make_float4(acc_o(first), acc_o(first + 1), acc_o(first + 2), acc_o(first + 3));
    }
    Hand_offs::output_staged();
    merge_output_half<Kernel_traits, kHalf>(params, scales, storage, pos, work, batch, acc_o);
    stage_output_half<Kernel_traits, kHalf>(storage, pos, work.split(), acc_o);
  };
  if (pos.warpgroup == 0) {
    finish_half(cute::Int<0>{});
  } else {
    finish_half(cute::Int<1>{});
  }
  Hand_offs::output_staged();
  if (!work.split()) {
    copy_out_staged_output<Kernel_traits>(params, storage, pos, work, batch);
  } else {
    copy_out_staged_piece<Kernel_traits>(params, storage, pos, work);
  }
}

// Compute warpgroups 0 and 1 over the sequences of partition blockIdx.z.
template <typename Kernel_traits, bool causal, typename SharedStorage>
__device__ __forceinline__ void compute_warpgroup_sequences(const Zarn_fwd_mla_params& params, SharedStorage& storage,
                                                            const Tile_position& pos) {
  using namespace cute;
  using Hand_offs = Transposed_hand_offs<Kernel_traits>;
  typename Kernel_traits::TiledMma tiled_mma;
  Tensor acc_o = partition_fragment_C(tiled_mma, Shape<Int<Kernel_traits::kVDim>, Int<Kernel_traits::kQueryRows>>{});
  static_assert(decltype(size(acc_o))::value == Kernel_traits::kValueTiles * Kernel_traits::kTileValues);
  const Call_scales scales = call_scales<Kernel_traits>(params);

  for_each_sequence<Kernel_traits, Hand_offs>(params, pos, [&](int batch, const Sequence_work& work) ZARN_INLINED_LAMBDA {
    clear(acc_o);
    Row_statistics<Kernel_traits::kQuerySlots> rows = empty_row_statistics<Kernel_traits::kQuerySlots>();
    if (work.has_blocks()) {
      if (pos.warpgroup == 1) copy_query_tile<Kernel_traits>(params, storage, pos, work, batch);
      // Warpgroup 1's copies have landed: both warpgroups prepare the query, and every thread's
      // share of it is written before the products read it.
      Hand_offs::query_ready();
      prepare_query_tile<Kernel_traits>(scales, storage, pos, work);
      cutlass::arch::fence_view_async_shared();
      Hand_offs::query_ready();
    }
    transposed_warpgroup_blocks<Kernel_traits, causal>(params, scales, storage, pos, work, acc_o, rows);
    merge_and_store_sequence<Kernel_traits>(params, scales, storage, pos, work, batch, acc_o);
  });
}

// One thread block of the transposed kernel: query tile blockIdx.x of KV head blockIdx.y, over the
// sequences and key ranges of partition blockIdx.z; the loader is warpgroup 2.
template <typename Kernel_traits, bool causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kThreads, 1)
    zarn_fwd_splitkv_mla_transposed_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  using Hand_offs = Transposed_hand_offs<Kernel_traits>;
  SharedStorage& storage = shared_storage<SharedStorage>();
  const Tile_position pos = tile_position<Kernel_traits>();
  // The loader's code and the others' never join: each role runs with its own registers, and
  // reads the partition once it has them, so that nothing loaded before lives across the change.
  if (pos.warpgroup == kTransposedLoaderWarpgroup) {
    cutlass::arch::warpgroup_reg_dealloc<Kernel_traits::kLoaderRegisters>();
    for_each_sequence<Kernel_traits, Hand_offs>(params, pos, [&](int batch, const Sequence_work& work) ZARN_INLINED_LAMBDA {
      loader_copy_blocks<Kernel_traits>(params, storage, pos, work, batch);
    });
    return;
  }
  cutlass::arch::warpgroup_reg_alloc<Kernel_traits::kComputeRegisters>();
  compute_warpgroup_sequences<Kernel_traits, causal>(params, storage, pos);
}

}  // namespace zarn
