// The launchers of the attention kernels and of the split combine kernel, instantiated once per
// element type in zarn_fwd_mla_bf16_sm90.cu and zarn_fwd_mla_fp16_sm90.cu. The kernels: the 64-row
// split-KV kernel in splitkv_kernel.h, the transposed FP8 kernel of small tiles in
// transposed_kernel.h, the combine kernel in combine_kernel.h.
#pragma once

#include <algorithm>

#include "combine_kernel.h"
#include "splitkv_kernel.h"
#include "transposed_kernel.h"
#include "zarn_check.h"
#include "zarn_fwd_mla_traits.h"
#include "zarn_mla_params.h"

// Split counts of the combine kernel's instantiations: multiples of this step up to the largest.
constexpr int kCombineSplitStep = 32;
static_assert(kLargestSplitCount % kCombineSplitStep == 0);

// The combine kernel of the smallest instantiation from kMaxSplits up that covers `most_pieces`,
// the partitions of the schedule's larger section (a sequence's pieces are of one section).
template <typename Element, int kMaxSplits = kCombineSplitStep>
void launch_combine(const Zarn_fwd_mla_params& params, int most_pieces, cudaStream_t stream) {
  if constexpr (kMaxSplits > kLargestSplitCount) {
    ZARN_ASSERT(false);
  } else if (most_pieces <= kMaxSplits) {
    const dim3 grid(params.batch_size * params.num_heads * params.seqlen_q);
    zarn::zarn_fwd_splitkv_mla_combine_kernel<Element, float, long, kHeadSizeV, kMaxSplits><<<grid, 128, 0, stream>>>(params);
  } else {
    launch_combine<Element, kMaxSplits + kCombineSplitStep>(params, most_pieces, stream);
  }
}

template <typename Kernel_traits, typename SharedStorage>
void run_zarn_splitkv_fwd_mla(Zarn_fwd_mla_params& params, cudaStream_t stream) {
  ZARN_ASSERT(zarn::page_size_log2(params.page_block_size) >= 0);
  // A block per query tile of the longest request (a light partition of a two-section schedule
  // uses those of one token's rows).
  ZARN_ASSERT(params.light_partitions <= params.num_partitions);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kQueryRows - 1) / Kernel_traits::kQueryRows;
  const auto kernel = [&] {
    if constexpr (Kernel_traits::kTransposedProducts) {
      return params.is_causal ? &zarn::zarn_fwd_splitkv_mla_transposed_kernel<Kernel_traits, true, SharedStorage>
                              : &zarn::zarn_fwd_splitkv_mla_transposed_kernel<Kernel_traits, false, SharedStorage>;
    } else if constexpr (Kernel_traits::kPackedCache) {
      // Packed rows are read by sparse calls only, which mask no position.
      ZARN_ASSERT(!params.is_causal);
      return &zarn::zarn_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
    } else {
      return params.is_causal ? &zarn::zarn_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                              : &zarn::zarn_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
    }
  }();
  constexpr int kSmemSize = sizeof(SharedStorage);
  static_assert(kSmemSize <= kMaxDynamicSharedPerBlock, "the shared memory of one block per multiprocessor");
  ZARN_CUDA_CHECK(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemSize));
  kernel<<<dim3(num_m_block, params.num_heads, params.num_partitions), Kernel_traits::kThreads, kSmemSize, stream>>>(params);
  ZARN_CHECK_LAUNCH();

  launch_combine<typename Kernel_traits::OutputElement>(
      params, std::max(params.light_partitions, params.num_partitions - params.light_partitions), stream);
  ZARN_CHECK_LAUNCH();
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Zarn_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == kHeadSizeQK, "the kernels are built for 576-wide query and key rows");
  ZARN_ASSERT(params.d_v == 512);
  ZARN_ASSERT(params.k_ptr == params.v_ptr);
  static_assert(zarn::check_shared_storage_layout<zarn::Splitkv_traits<T>>());
  static_assert(zarn::check_transposed_shared_storage_layout<zarn::Small_transposed_traits<T>>());
  static_assert(zarn::check_transposed_shared_storage_layout<zarn::Wide_transposed_traits<T>>());
  // Up to 32 query rows (heads per KV head times query positions) of an FP8 cache go to the
  // transposed kernel, whose products take them as N, in tiles of 16 or 32 rows; from 33 on, to the
  // 64-row tiles, where a third warpgroup widens the cache to fp16 in shared memory (a bf16 query
  // scaled into fp16 there) and the products are those of a 16-bit cache.
  // Packed FP8 rows take the 64-row tiles whatever the rows, their loader dequantising to bf16.
  using Small_tile = zarn::Small_transposed_traits<T>;
  using Wide_tile = zarn::Wide_transposed_traits<T>;
  if (params.packed_kv_cache) {
    if constexpr (std::is_same_v<T, cutlass::bfloat16_t>) {
      run_zarn_splitkv_fwd_mla<zarn::Packed_fp8_traits, zarn::SharedStorageMLA<zarn::Packed_fp8_traits>>(params, stream);
    } else {
      ZARN_ASSERT(!params.packed_kv_cache);
    }
  } else if (params.kv_scale_ptr && params.seqlen_q <= Small_tile::kQueryRows) {
    run_zarn_splitkv_fwd_mla<Small_tile, zarn::TransposedSharedStorageMLA<Small_tile>>(params, stream);
  } else if (params.kv_scale_ptr && params.seqlen_q <= Wide_tile::kQueryRows) {
    run_zarn_splitkv_fwd_mla<Wide_tile, zarn::TransposedSharedStorageMLA<Wide_tile>>(params, stream);
  } else if (params.kv_scale_ptr) {
    using Widened = zarn::Widened_fp8_traits<T>;
    run_zarn_splitkv_fwd_mla<Widened, zarn::SharedStorageMLA<Widened>>(params, stream);
  } else {
    using Traits = zarn::Splitkv_traits<T>;
    run_zarn_splitkv_fwd_mla<Traits, zarn::SharedStorageMLA<Traits>>(params, stream);
  }
}
