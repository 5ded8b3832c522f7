// Compile-time configuration of the attention kernels: tile sizes, warpgroup MMA atoms, the
// swizzled slab layout of the query and key tiles, the copy distribution, the byte layout of each
// kernel's shared memory, and the configurations the launcher picks from.
#pragma once

#include <cstddef>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#include "fragment_order.h"
#include "packed_row.h"
#include "sm90_limits.h"
#include "zarn_mla_params.h"

namespace zarn {

namespace gmma = cute::SM90::GMMA;
using Gmma_major = cute::GMMA::Major;

template <typename Element>
struct Mma_atoms;

template <>
struct Mma_atoms<cutlass::bfloat16_t> {
  using Score = gmma::MMA_64x64x16_F32BF16BF16_SS<Gmma_major::K, Gmma_major::K>;
  using Value = gmma::MMA_64x256x16_F32BF16BF16_RS<Gmma_major::K, Gmma_major::MN>;
};

template <>
struct Mma_atoms<cutlass::half_t> {
  using Score = gmma::MMA_64x64x16_F32F16F16_SS<Gmma_major::K, Gmma_major::K>;
  using Value = gmma::MMA_64x256x16_F32F16F16_RS<Gmma_major::K, Gmma_major::MN>;
};

}  // namespace zarn

// Element_: the products' inputs in shared memory. CacheElement_: the cache's element, Element_
// or FP8 (cutlass::float_e4m3_t), which a third warpgroup widens to Element_ into shared memory,
// or the packed row's bytes (zarn::Packed_row_byte), which it dequantises to bf16.
// OutputElement_: the query's and the output's element, Element_ or bf16 with fp16 products (an
// FP8 cache widens to fp16 in one conversion per pair; the query rows are scaled into fp16's
// range, each by a power of two).
template <int kQKDim_, int kQueryRows_, int kBlockN_, int kWarps_, typename Element_, int kVDim_,
          typename CacheElement_ = Element_, typename OutputElement_ = Element_>
struct Zarn_fwd_kernel_traits_mla {
  using Element = Element_;
  using CacheElement = CacheElement_;
  using OutputElement = OutputElement_;
  using ElementAccum = float;
  static constexpr bool kQuantisedCache = !std::is_same_v<CacheElement, Element>;
  static constexpr bool kPackedCache = std::is_same_v<CacheElement, zarn::Packed_row_byte>;
  static constexpr bool kTransposedProducts = false;
  static_assert(!kQuantisedCache || std::is_same_v<CacheElement, cutlass::float_e4m3_t> ||
                (kPackedCache && std::is_same_v<Element, cutlass::bfloat16_t>));
  static constexpr bool kScaledQuery = !std::is_same_v<OutputElement, Element>;
  static_assert(!kScaledQuery || (std::is_same_v<Element, cutlass::half_t> &&
                                  std::is_same_v<OutputElement, cutlass::bfloat16_t> && kQuantisedCache));

  static constexpr int kQKDim = kQKDim_;
  static constexpr int kQueryRows = kQueryRows_;
  static constexpr int kBlockN = kBlockN_;
  static constexpr int kWarps = kWarps_;
  static constexpr int kThreads = kWarps * 32;
  static constexpr int kVDim = kVDim_;
  static constexpr int kWarpgroupThreads = 128;
  // Each warpgroup accumulates one half of the output columns.
  static constexpr int kVHalf = kVDim / 2;
  // Accumulator values per thread of the 64 x 64 scores and of a warpgroup's 64 x 256 output half.
  static constexpr int kScoreValues = kQueryRows * kBlockN / kWarpgroupThreads;
  static constexpr int kOutputValues = kQueryRows * kVHalf / kWarpgroupThreads;
  // A row is stored as slabs of 64 columns: 128 bytes of a 16-bit element per row and slab.
  static constexpr int kSlabCols = 64;
  // Elements moved by one 16-byte asynchronous copy.
  static constexpr int kCopyElems = 16 / int(sizeof(Element));

  // Two warpgroups, scores and values; an FP8 cache's rows go through the registers of a third,
  // the loader. The block starts with the register file over its threads (in steps of 8 a thread),
  // and the loader gives the others what they need beyond that.
  static_assert(kThreads == (kQuantisedCache ? 3 : 2) * kWarpgroupThreads);
  static constexpr int kLaunchRegisters = 65536 / kThreads / 8 * 8;
  static constexpr int kLoaderRegisters = 120;
  static constexpr int kScoreRegisters = 208;
  static constexpr int kValueRegisters = 176;
  static_assert(!kQuantisedCache || kLoaderRegisters + kScoreRegisters + kValueRegisters <= 3 * kLaunchRegisters);
  static_assert(kQueryRows == 64 && kBlockN == 64, "one warpgroup MMA tile of 64 rows and 64 keys");
  static_assert(kQKDim % kSlabCols == 0 && kVDim % kSlabCols == 0 && kVDim <= kQKDim);
  static_assert(sizeof(Element) == 2);

  using TiledMmaS = decltype(cute::make_tiled_mma(typename zarn::Mma_atoms<Element>::Score{}));
  using TiledMmaO = decltype(cute::make_tiled_mma(typename zarn::Mma_atoms<Element>::Value{}));

  // Q and K tiles: 128-byte swizzled, K-major, 8-row atoms stacked down the rows, then slabs.
  using SmemLayoutQ = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kQueryRows>, cute::Int<kQKDim>>{}));
  // Both key stages, one after the other: (token, column, stage).
  using SmemLayoutK = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kBlockN>, cute::Int<kQKDim>, cute::_2>{}));
  // The same bytes as B of O = P * V: value column contiguous within 128-byte rows (MN-major),
  // token across rows; 8-token atoms first, then value slabs.
  // One key stage; the kernel offsets the base to the stage.
  using SmemLayoutV = decltype(cute::tile_to_shape(cute::GMMA::Layout_MN_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kVDim>, cute::Int<kBlockN>>{},
                                                   cute::Step<cute::_2, cute::_1>{}));
  // P as the register A operand of O += P * V, over the score accumulator's registers: k-step k
  // (16 keys) takes the accumulator values 8k .. 8k + 7 in order.
  using PFragmentLayout = cute::Layout<
      cute::Shape<cute::Shape<cute::_2, cute::_2, cute::_2>, cute::_1, cute::Int<kBlockN / 16>>,
      cute::Stride<cute::Stride<cute::_1, cute::_2, cute::_4>, cute::_0, cute::_8>>;
  // The finished output tile, as the stmatrix epilogue writes it: the slab layout again.
  using SmemLayoutO = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<OutputElement>{},
                                                   cute::Shape<cute::Int<kQueryRows>, cute::Int<kVDim>>{}));

  // 16-byte copies by one warpgroup: thread u takes chunk u % 8 of rows u / 8 + 16 i.
  using CopyThreadLayout = cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
  using CopyValueLayout = cute::Layout<cute::Shape<cute::_1, cute::Int<kCopyElems>>>;
  using GmemTiledCopyQK = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>, Element>{}, CopyThreadLayout{},
      CopyValueLayout{}));
  // Output rows leave shared memory in 16-byte vectors with the same distribution.
  using GmemTiledCopyO = decltype(cute::make_tiled_copy(cute::Copy_Atom<cute::UniversalCopy<cute::uint128_t>, OutputElement>{},
                                                        CopyThreadLayout{}, CopyValueLayout{}));
  using SmemCopyAtomO = cute::Copy_Atom<cute::SM90_U32x4_STSM_N, OutputElement>;

  // Byte strides of a key stage and of a slab in it.
  static constexpr int kStageBytes = kBlockN * kQKDim * int(sizeof(Element));
  static constexpr int kSlabBytes = kBlockN * kSlabCols * int(sizeof(Element));
  // Byte offset of (row, col) in a swizzled tile of kBlockN rows.
  CUTE_HOST_DEVICE static constexpr int slab_offset(int row, int col) {
    return zarn::swizzled_slab_offset(kBlockN, row, col);
  }
  // The copies of a key block into its stage: 16-byte chunks of kCacheChunkCols cache columns,
  // kKeyCopyLanes threads to a row. Thread u takes chunks u % L + L k (k < kKeyCopyChunks) of rows
  // u / L + (128 / L) i (i < kKeyCopyRows); 16-bit rows go as the query's tiled copy goes, FP8 rows
  // through the loader's registers.
  static constexpr int kCacheChunkCols = 16 / int(sizeof(CacheElement));
  static constexpr int kKeyCopyLanes = 4 * int(sizeof(CacheElement));
  static constexpr int kKeyCopyRows = kBlockN * kKeyCopyLanes / kWarpgroupThreads;
  static constexpr int kKeyCopyChunks = kQKDim / kCacheChunkCols / kKeyCopyLanes;
  static_assert(kKeyCopyChunks * kKeyCopyLanes * kCacheChunkCols == kQKDim);
  CUTE_HOST_DEVICE static constexpr int key_copy_row(int u, int i) {
    return u / kKeyCopyLanes + kWarpgroupThreads / kKeyCopyLanes * i;
  }
  CUTE_HOST_DEVICE static constexpr int key_copy_chunk(int u, int k) { return u % kKeyCopyLanes + kKeyCopyLanes * k; }
  // Where thread u's copy of chunk (i, k) lands: this byte offset plus i kKeyCopyRowStepBytes plus
  // k kKeyCopyChunkStepBytes, the place of the chunk's first column in the 16-bit tile. The swizzle
  // XOR depends on the row modulo 8, which the thread's rows share, so it is folded in once.
  //
  // A widened FP8 chunk's first 8 columns go there, the other 8 to the neighbouring 16 bytes
  // (offset XOR 16). Four lanes to a row: the 8 lanes of a quarter warp then cover two rows, whose
  // chunks land in all 8 bank groups.
  CUTE_HOST_DEVICE static constexpr int key_copy_base(int u) {
    return slab_offset(key_copy_row(u, 0), key_copy_chunk(u, 0) * kCacheChunkCols);
  }
  static constexpr int kKeyCopyRowStepBytes = kWarpgroupThreads / kKeyCopyLanes * kSlabCols * int(sizeof(Element));
  static constexpr int kKeyCopyChunkStepBytes = kKeyCopyLanes * kCacheChunkCols / kSlabCols * kSlabBytes;
  CUTE_HOST_DEVICE static constexpr int key_copy_offset(int base, int i, int k) {
    return base + i * kKeyCopyRowStepBytes + k * kKeyCopyChunkStepBytes;
  }
};

// The FP8 kernel of small query tiles: the products transposed (S^T = K Q^T, O^T = V^T P^T), with
// the tile's kQueryRows_ (16 or 32) query rows as their N, fp16 inputs, the e4m3 cache read from
// four plain stages straight into the register A operands. OutputElement_: the query's and the
// output's element (a bf16 query is scaled into fp16 per row).
template <typename OutputElement_, int kQueryRows_>
struct Zarn_transposed_kernel_traits_mla {
  using Element = cutlass::half_t;
  using OutputElement = OutputElement_;
  using ElementAccum = float;
  static constexpr bool kQuantisedCache = true;
  static constexpr bool kPackedCache = false;
  static constexpr bool kTransposedProducts = true;
  static constexpr bool kScaledQuery = std::is_same_v<OutputElement, cutlass::bfloat16_t>;
  static_assert(kScaledQuery || std::is_same_v<OutputElement, cutlass::half_t>);

  static constexpr int kQKDim = kHeadSizeQK;
  static constexpr int kVDim = kHeadSizeV;
  static constexpr int kQueryRows = kQueryRows_;
  static constexpr int kBlockN = kKvBlockSize;
  static constexpr int kWarpgroupThreads = 128;
  // Two compute warpgroups, which take a sequence's key blocks in turn, and the loader: its
  // copies' addresses cost more instructions than one warp issues in a block's time.
  static constexpr int kLoaderThreads = 128;
  static constexpr int kThreads = 2 * kWarpgroupThreads + kLoaderThreads;
  // Registers per thread: the loader gives all but what its copies need to the others, which hold
  // O^T (128 accumulators a thread for 32 query rows).
  static constexpr int kLoaderRegisters = 40;
  static constexpr int kComputeRegisters = 232;
  static_assert(kLoaderThreads * kLoaderRegisters + 2 * kWarpgroupThreads * kComputeRegisters <= 65536);
  static constexpr int kSlabCols = 64;
  static constexpr int kSlabs = kQKDim / kSlabCols;
  // Key blocks in shared memory: one read by each warpgroup, the others landing.
  static constexpr int kStages = 4;
  static constexpr int kStageBytes = kBlockN * kQKDim;
  // Value M-tiles of O^T (its 512 value columns), k-steps of a key block, and the M-tiles of one
  // batch of the value product.
  static constexpr int kValueTiles = kVDim / 64;
  static constexpr int kValueSteps = kBlockN / 16;
  static constexpr int kBatchTiles = kValueTiles / 2;
  // The thread's query rows (accumulator columns) in either product, and its accumulator values
  // of an M-tile.
  static constexpr int kQuerySlots = kQueryRows / 4;
  static constexpr int kTileValues = kQueryRows / 2;
  // Threads of the two warpgroups that prepare one query row.
  static constexpr int kThreadsPerQueryRow = 2 * kWarpgroupThreads / kQueryRows;

  // One MMA of 64 (keys or value columns) x the tile's query rows x 16.
  using TiledMma = decltype(cute::make_tiled_mma(
      cute::GMMA::rs_op_selector<Element, Element, ElementAccum, cute::Shape<cute::_64, cute::Int<kQueryRows>, cute::_16>>()));
  // The register A operand of four k-steps, as the accumulator-like fragments: word 4 k + j is
  // register j of k-step k.
  using AFragmentLayout = cute::Layout<cute::Shape<cute::Shape<cute::_2, cute::_2, cute::_2>, cute::_1, cute::_4>,
                                       cute::Stride<cute::Stride<cute::_1, cute::_2, cute::_4>, cute::_0, cute::_8>>;
  // The value A operand of one k-step over a batch's four M-tiles: word 4 tile + j.
  using VFragmentLayout = cute::Layout<cute::Shape<cute::Shape<cute::_2, cute::_2, cute::_2>, cute::Int<kBatchTiles>>,
                                       cute::Stride<cute::Stride<cute::_1, cute::_2, cute::_4>, cute::_8>>;
  using SmemLayoutQ = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kQueryRows>, cute::Int<kQKDim>>{}));
  using SmemLayoutP = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kQueryRows>, cute::Int<kBlockN>>{}));
  using SmemLayoutO = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<OutputElement>{},
                                                   cute::Shape<cute::Int<kQueryRows>, cute::Int<kVDim>>{}));
  // The query's copy and the output's, as the 16-bit kernel's.
  using CopyThreadLayout = cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
  using CopyValueLayout = cute::Layout<cute::Shape<cute::_1, cute::_8>>;
  using GmemTiledCopyQ = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>, OutputElement>{}, CopyThreadLayout{},
      CopyValueLayout{}));
  using GmemTiledCopyO = decltype(cute::make_tiled_copy(cute::Copy_Atom<cute::UniversalCopy<cute::uint128_t>, OutputElement>{},
                                                        CopyThreadLayout{}, CopyValueLayout{}));

  // The copies of a key block by the loader: 16-byte chunks, four threads to a row; u takes chunks
  // u % 4 + 4 k of rows u / 4 + 32 i, each row's 576 bytes contiguous in the stage.
  static constexpr int kCopyLanes = 4;
  static constexpr int kCopyRows = kBlockN * kCopyLanes / kLoaderThreads;
  static constexpr int kCopyChunks = kQKDim / 16 / kCopyLanes;
  CUTE_HOST_DEVICE static constexpr int copy_row(int u, int i) { return u / kCopyLanes + kLoaderThreads / kCopyLanes * i; }
  CUTE_HOST_DEVICE static constexpr int copy_chunk(int u, int k) { return u % kCopyLanes + kCopyLanes * k; }
};

namespace zarn {

// Byte layout of the attention kernel's dynamic shared memory. The loop layout lives while the
// key blocks of a sequence are processed; the epilogue layout reuses the same bytes afterwards.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kQueryRows * Kernel_traits::kQKDim;
  static constexpr int kThreadsPerWarpgroup = Kernel_traits::kWarpgroupThreads;

  union {
    struct {
      alignas(1024) Element q_tile[kTileElems];
      alignas(1024) Element k_tiles[2][Kernel_traits::kBlockN * Kernel_traits::kQKDim];
      // P of the current block in accumulator fragment order: 8 column groups x 128 threads x 4.
      Element p_tile[8 * kThreadsPerWarpgroup * 4];
      // Rescale factors of rows r0 and r0 + 8 of every thread; before a sequence's first block, what
      // a scaled query's rows' scores are multiplied by to undo the scaling.
      float row_scale[2 * kThreadsPerWarpgroup];
    };
    struct {
      float row_max[2 * kThreadsPerWarpgroup];
      float row_sum[2 * kThreadsPerWarpgroup];
      union {
        float o_staging_accum[Kernel_traits::kQueryRows * Kernel_traits::kVDim];
        typename Kernel_traits::OutputElement o_staging[Kernel_traits::kQueryRows * Kernel_traits::kVDim];
      };
    };
  };
};

// The transposed kernel's shared memory: the loop's layout, and the epilogue's in the same bytes;
// the row statistics, which the epilogue merges, apart.
template <typename Kernel_traits>
struct TransposedSharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kRows = Kernel_traits::kQueryRows;
  static constexpr int kVDim = Kernel_traits::kVDim;
  union {
    struct {
      alignas(1024) Element q_tile[kRows * Kernel_traits::kQKDim];
      // Each warpgroup's P tile.
      alignas(1024) Element p_tiles[2][kRows * Kernel_traits::kBlockN];
      alignas(16) uint8_t kv_stages[Kernel_traits::kStages][Kernel_traits::kStageBytes];
    };
    struct {
      // Half h of O^T (M-tiles 4 h to 4 h + 3) of the warpgroup that does not merge it, by four
      // values and thread, for warpgroup h to merge.
      alignas(16) float4 exchanged_output[2][Kernel_traits::kValueTiles * Kernel_traits::kTileValues / 8]
                                         [Kernel_traits::kWarpgroupThreads];
      union {
        alignas(1024) float o_staging_accum[kRows * kVDim];
        alignas(1024) typename Kernel_traits::OutputElement o_staging[kRows * kVDim];
      };
    };
  };
  // Per warpgroup, each warp's maxima of a block's query rows and at the end its sums; the
  // warpgroup's running maxima and sums, for the merge.
  float warp_max[2][4][kRows];
  float warp_sum[2][4][kRows];
  float warpgroup_max[2][kRows];
  float warpgroup_sum[2][kRows];
  // What undoes a scaled query row in its scores (1 where not scaled), the row's base-2 score scale
  // with it, and, while the query is prepared, the largest magnitude of each part of each row.
  float query_scale[kRows];
  float score_scale_log2[kRows];
  uint32_t query_part_largest[Kernel_traits::kThreadsPerQueryRow][kRows];
};

// The offsets the kernel and the layouts of the kernel's documentation agree on.
template <typename Kernel_traits>
constexpr bool check_shared_storage_layout() {
  using S = SharedStorageMLA<Kernel_traits>;
  static_assert(sizeof(S) == 230400, "one block per multiprocessor");
  static_assert(offsetof(S, q_tile) == 0x00000);
  static_assert(offsetof(S, k_tiles) == 0x12000);
  static_assert(sizeof(S::k_tiles[0]) == 73728);
  static_assert(offsetof(S, p_tile) == 0x36000 && sizeof(S::p_tile) == 0x2000);
  static_assert(offsetof(S, row_scale) == 0x38000 && sizeof(S::row_scale) == 0x400);
  static_assert(offsetof(S, row_max) == 0x00000 && sizeof(S::row_max) == 0x400);
  static_assert(offsetof(S, row_sum) == 0x00400 && sizeof(S::row_sum) == 0x400);
  static_assert(offsetof(S, o_staging) == 0x00800 && offsetof(S, o_staging_accum) == 0x00800);
  static_assert(sizeof(S::o_staging_accum) == 0x20000 && sizeof(S::o_staging) == 0x10000);
  static_assert(cute::cosize_v<typename Kernel_traits::SmemLayoutQ> == 64 * 576);
  static_assert(cute::cosize_v<typename Kernel_traits::SmemLayoutK> == 2 * 64 * 576);
  static_assert(cute::cosize_v<typename Kernel_traits::SmemLayoutV> <= 64 * 576);
  static_assert(sizeof(S) <= kMaxDynamicSharedPerBlock);
  return true;
}

// The transposed kernel's offsets, from its traits: the query tile, each warpgroup's P tile and the
// stages in turn; the exchanged halves of O^T and the staging tile over them; the statistics after.
template <typename Kernel_traits>
constexpr bool check_transposed_shared_storage_layout() {
  using S = TransposedSharedStorageMLA<Kernel_traits>;
  constexpr size_t kRows = Kernel_traits::kQueryRows;
  constexpr size_t kElementBytes = sizeof(typename Kernel_traits::Element);
  constexpr size_t kQueryBytes = kRows * Kernel_traits::kQKDim * kElementBytes;
  constexpr size_t kPTileBytes = kRows * Kernel_traits::kBlockN * kElementBytes;
  constexpr size_t kStagesBytes = Kernel_traits::kStages * Kernel_traits::kStageBytes;
  static_assert(Kernel_traits::kStageBytes == Kernel_traits::kBlockN * Kernel_traits::kQKDim, "one byte a key element");
  constexpr size_t kPTiles = cute::round_up(kQueryBytes, size_t(1024));
  constexpr size_t kStages = cute::round_up(kPTiles + 2 * kPTileBytes, size_t(16));
  constexpr size_t kLoopEnd = kStages + kStagesBytes;
  constexpr size_t kExchangedBytes = 2 * Kernel_traits::kValueTiles * Kernel_traits::kTileValues / 8 *
                                     Kernel_traits::kWarpgroupThreads * sizeof(float4);
  constexpr size_t kStaging = cute::round_up(kExchangedBytes, size_t(1024));
  constexpr size_t kEpilogueEnd = kStaging + kRows * Kernel_traits::kVDim * sizeof(float);
  constexpr size_t kStatistics = cute::round_up(kLoopEnd > kEpilogueEnd ? kLoopEnd : kEpilogueEnd, size_t(1024));
  static_assert(offsetof(S, q_tile) == 0 && sizeof(S::q_tile) == kQueryBytes);
  static_assert(offsetof(S, p_tiles) == kPTiles && sizeof(S::p_tiles) == 2 * kPTileBytes);
  static_assert(offsetof(S, kv_stages) == kStages && sizeof(S::kv_stages) == kStagesBytes);
  static_assert(offsetof(S, exchanged_output) == 0 && sizeof(S::exchanged_output) == kExchangedBytes);
  static_assert(offsetof(S, o_staging_accum) == kStaging && offsetof(S, o_staging) == kStaging);
  static_assert(offsetof(S, warp_max) == kStatistics);
  static_assert(offsetof(S, warp_sum) == kStatistics + 2 * 4 * kRows * sizeof(float));
  static_assert(offsetof(S, warpgroup_max) == kStatistics + 2 * 2 * 4 * kRows * sizeof(float));
  static_assert(offsetof(S, warpgroup_sum) == offsetof(S, warpgroup_max) + 2 * kRows * sizeof(float));
  static_assert(offsetof(S, query_scale) == offsetof(S, warpgroup_sum) + 2 * kRows * sizeof(float));
  static_assert(offsetof(S, score_scale_log2) == offsetof(S, query_scale) + kRows * sizeof(float));
  static_assert(offsetof(S, query_part_largest) == offsetof(S, score_scale_log2) + kRows * sizeof(float));
  static_assert(sizeof(S) == cute::round_up(offsetof(S, query_part_largest) + sizeof(S::query_part_largest), size_t(1024)));
  static_assert(sizeof(S) <= kMaxDynamicSharedPerBlock);
  return true;
}

// The configurations the launcher picks from, by the query's element T: 64-row tiles of two
// warpgroups over a 16-bit cache, of three over an FP8 cache widened to fp16 (a bf16 query scaled
// into fp16), and the transposed kernel's tiles of 16 and 32 rows.
constexpr int kWarpgroupWarps = 4;
template <typename T>
using Splitkv_traits =
    Zarn_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kKvBlockSize, 2 * kWarpgroupWarps, T, kHeadSizeV>;
template <typename T>
using Widened_fp8_traits = Zarn_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kKvBlockSize, 3 * kWarpgroupWarps,
                                                      cutlass::half_t, kHeadSizeV, cutlass::float_e4m3_t, T>;
// The packed FP8 rows, dequantised to bf16 by the loader, with a bf16 query.
using Packed_fp8_traits = Zarn_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kKvBlockSize, 3 * kWarpgroupWarps,
                                                     cutlass::bfloat16_t, kHeadSizeV, Packed_row_byte>;
template <typename T>
using Small_transposed_traits = Zarn_transposed_kernel_traits_mla<T, 16>;
template <typename T>
using Wide_transposed_traits = Zarn_transposed_kernel_traits_mla<T, 32>;

}  // namespace zarn
