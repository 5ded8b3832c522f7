// The split combine kernel: merges the pieces of every split sequence into its output and
// log-sum-exp.
#pragma once

#include "attention_common.h"
#include "zarn_check.h"

namespace zarn {

// Merges the pieces of every split sequence: one block of 128 threads per output row.
template <typename T, typename ElementAccum, typename Index, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(128)
    zarn_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Zarn_fwd_mla_params params) {
  static_assert(kMaxSplits % 32 == 0 && kHeadDimV == 4 * 128);
  constexpr int kSplitsPerLane = kMaxSplits / 32;
  __shared__ ElementAccum sLseScale[kMaxSplits];

  // Block (batch, KV head, query row) of the grid; rows past a request's own have no result.
  const int row_block = blockIdx.x;
  const int hs = params.num_heads * params.seqlen_q;
  const int batch = row_block / hs;
  const int row = row_block % hs;
  const int kv_head = row / params.seqlen_q;
  const int q_row = row % params.seqlen_q;
  const Request_rows request =
      request_rows(params.cu_seqlens_q_ptr, params.num_tokens, batch, params.seqlen_q, params.group_size);
  if (q_row >= request.rows) return;
  const int first_slot = params.num_splits_ptr[batch];
  const int actual_num_splits = params.num_splits_ptr[batch + 1] - first_slot;
  ZARN_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;
  const Token_head row_at = row_token_head(request.first_token, kv_head, q_row, params.group_divmod);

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
    for (int j = 0; j < kSplitsPerLane; ++j) weight_sum += piece_exponential(lse[j], lse_max);
    for (int offset = 16; offset >= 1; offset /= 2) weight_sum += __shfl_xor_sync(kFullWarpMask, weight_sum, offset);
    const ElementAccum merged_lse = merged_log_sum_exp(weight_sum, lse_max);
    if (threadIdx.x == 0)
      params.lse_ptr[token_head_offset(params.lse_batch_stride, params.lse_token_stride, params.lse_head_stride, batch,
                                       row_at.token, row_at.head)] = merged_lse;
    CUTE_UNROLL
    for (int j = 0; j < kSplitsPerLane; ++j) {
      const int s = lane + 32 * j;
      if (s < actual_num_splits) sLseScale[s] = split_weight(lse[j], lse_max, weight_sum);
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
  // The pieces of an FP8 cache's rows are normalised only: the values' scale comes last, so that
  // it overflows only where the merged output does.
  if (params.kv_scale_ptr) {
    const float value_scale = *params.kv_scale_ptr;
    acc.x *= value_scale, acc.y *= value_scale, acc.z *= value_scale, acc.w *= value_scale;
  }
  const Index offset =
      token_head_offset(params.o_batch_stride, params.o_token_stride, params.o_head_stride, batch, row_at.token,
                        row_at.head) +
      col;
  *reinterpret_cast<uint2*>(static_cast<T*>(params.o_ptr) + offset) =
      make_uint2(pack_pair<T>(acc.x, acc.y), pack_pair<T>(acc.z, acc.w));
}

}  // namespace zarn
