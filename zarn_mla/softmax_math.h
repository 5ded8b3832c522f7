// Scalar arithmetic of the attention and combine kernels, compiled for host and device alike so
// that the host tests run the same source. On the device the base-2 exponential and logarithm are
// the hardware approximations; on the host, the library functions.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zarn_check.h"

namespace zarn {

constexpr double kLog2e = 1.4426950408889634;
constexpr float kLn2 = 0.693147182f;
constexpr float kSmallestNormal = 1.17549435e-38f;
constexpr float kTwoTo24 = 16777216.0f;

ZARN_HOST_DEVICE inline float infinity() { return INFINITY; }

// The base-2 multiple of a call's softmax scale that the kernels scale scores by, in float32:
// formed in double, rounded once.
ZARN_HOST_DEVICE inline float softmax_scale_log2(double softmax_scale) {
  return static_cast<float>(softmax_scale * kLog2e);
}

// A product of positive scales (the softmax scale, an FP8 cache's scale, a query row's) brought
// back into float32's normal range where it left it: to 0 it would make a masked score's
// -inf x 0 NaN, to inf the row maximum's 0 x inf. Scores are differences from their row's maximum
// that the kernels' inputs keep within about 2^40 of it, so exp2 of their product with the smallest
// normal float is 1, and with the largest finite float 1 or 0, as with the true scale.
ZARN_HOST_DEVICE inline float within_float_range(float scale) { return fminf(fmaxf(scale, kSmallestNormal), FLT_MAX); }

ZARN_HOST_DEVICE inline float hardware_log2(float x) {
#if defined(__CUDA_ARCH__)
  float y;
  asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#else
  return std::log2(x);
#endif
}

// 2^x without flushing results in the subnormal range: below -126 the square of 2^(x/2). On the
// device that is ex2.approx.f32 without .ftz, which ptxas lowers to one MUFU.EX2 between predicated
// halving and squaring.
ZARN_HOST_DEVICE inline float exp2_keep_subnormals(float x) {
#if defined(__CUDA_ARCH__)
  float y;
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#else
  if (x < -126.0f) {
    const float half = std::exp2(0.5f * x);
    return half * half;
  }
  return std::exp2(x);
#endif
}

// The exponent offset of a row: its raw maximum, 0 for a row with no key.
ZARN_HOST_DEVICE inline float row_max_offset(float row_max) { return row_max == -infinity() ? 0.0f : row_max; }

// exp2((score - max) x scale_log2). The difference is taken before the scaling: a finite scale times
// a finite score may overflow, a non-positive difference times it only goes to -inf, and the row's
// maximum always gives 1, so no finite scale turns a row into NaN.
ZARN_HOST_DEVICE inline float probability(float score, float scale_log2, float max_offset) {
  return exp2_keep_subnormals((score - max_offset) * scale_log2);
}

// Factor that moves a row's sum and output from maximum old_max to new_max. A row that has still
// seen no key (new_max is -inf) has nothing to move; it gets 0 instead of exp2(-inf + inf).
ZARN_HOST_DEVICE inline float rescale_factor(float old_max, float new_max, float scale_log2) {
  return new_max == -infinity() ? 0.0f : exp2_keep_subnormals((old_max - new_max) * scale_log2);
}

// Probabilities may grow to 2^kProbabilityHeadroomLog2 before a row's reference maximum moves, so
// that most key blocks leave the row's sum and output as they are (a rescale factor of 1) instead
// of rescaling them; fp16 and bf16 hold such probabilities with the same precision.
constexpr float kProbabilityHeadroomLog2 = 8.0f;

// The maximum a row's probabilities of a key block are taken against: the row's reference maximum
// while the block's maximum (at least the reference) stays within the headroom of it, else the
// block's. A row that has seen no key takes the block's (-inf - -inf is NaN, which compares false,
// and keeps -inf).
ZARN_HOST_DEVICE inline float reference_row_max(float row_max, float block_max, float scale_log2) {
  return (block_max - row_max) * scale_log2 > kProbabilityHeadroomLog2 ? block_max : row_max;
}

ZARN_HOST_DEVICE inline bool row_saw_no_key(float row_sum) { return row_sum == 0.0f || row_sum != row_sum; }

// What the accumulators of a finished row are multiplied by.
ZARN_HOST_DEVICE inline float inverse_row_sum(float row_sum) { return row_saw_no_key(row_sum) ? 1.0f : 1.0f / row_sum; }

// A split piece's log-sum-exp goes to the combine times 2^-64, so that the pieces of a row whose
// log-sum-exp lies beyond float32 (a huge scale times a large score) still compare, and the merged
// value overflows only where the true one does. A power of two loses nothing the weights see: the
// combine needs the pieces' differences, which keep their absolute precision.
constexpr float kPieceLseScale = 0x1p-64f;
constexpr float kPieceLseUnscale = 1.0f / kPieceLseScale;

// Natural-log log-sum-exp of a finished row from its raw maximum and its sum (a split piece's times
// kPieceLseScale); an empty row gives +inf on the direct path and -inf on the split path, where the
// combine weights it 0.
ZARN_HOST_DEVICE inline float row_log_sum_exp(float row_max, float row_sum, float softmax_scale, bool split) {
  if (row_saw_no_key(row_sum)) return split ? -infinity() : infinity();
  const bool subnormal = row_sum < kSmallestNormal;
  const float log2_sum = subnormal ? hardware_log2(row_sum * kTwoTo24) - 24.0f : hardware_log2(row_sum);
  const float unit = split ? kPieceLseScale : 1.0f;
  return fmaf(row_max, softmax_scale * unit, log2_sum * (kLn2 * unit));
}

// 2^e for e in [-126, 127], exactly.
ZARN_HOST_DEVICE inline float exp2_integer(int e) {
  const uint32_t bits = static_cast<uint32_t>(e + 127) << 23;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// The power of two a bf16 query row is multiplied by before it goes to fp16 products, from the
// bit pattern of the row's largest magnitude: it puts that magnitude in [2^14, 2^15), below fp16's
// largest finite value with every element within 2^30 of it exact. A row with an infinity or NaN,
// or with zeros only, is not scaled; a row of tiny values at most by 2^126.
ZARN_HOST_DEVICE inline int query_row_exponent(uint32_t largest_magnitude_bits) {
  const int biased = static_cast<int>(largest_magnitude_bits >> 7);
  if (largest_magnitude_bits == 0 || biased >= 255) return 0;
  return 141 - biased < 126 ? 141 - biased : 126;
}

// Last key a causal query row may see: the last query position sees every key, each earlier one
// one key fewer. Rows are folded query positions times group_size; the division truncates.
ZARN_HOST_DEVICE inline int causal_key_limit(int seqlen_k, int seqlen_q, int group_size, int row) {
  return seqlen_k - 1 - (seqlen_q - 1 - row) / group_size;
}

// Key blocks, counted back from block_end, that hold a key some causal row of the tile may not see.
// With at most 64 query positions these are the last two blocks of a sequence at most.
ZARN_HOST_DEVICE inline int causal_masked_blocks(int seqlen_k, int seqlen_q, int group_size, int block_end,
                                                 int block_size) {
  const int lowest_limit = causal_key_limit(seqlen_k, seqlen_q, group_size, 0);
  const int first_masked_block = lowest_limit < 0 ? 0 : (lowest_limit + 1) / block_size;
  return block_end - first_masked_block;
}

// The combine kernel's weights over the pieces' log-sum-exps (as row_log_sum_exp gives them): their
// maximum (0 when all are empty), each piece's exponential against it, the merged log-sum-exp
// from their sum, and the weight of one piece. A NaN piece (of a stale schedule) makes the row's
// log-sum-exp and output NaN.
ZARN_HOST_DEVICE inline float max_or_zero(float lse_max) { return lse_max == -infinity() ? 0.0f : lse_max; }

ZARN_HOST_DEVICE inline float piece_exponential(float piece_lse, float lse_max) {
  return expf((piece_lse - lse_max) * kPieceLseUnscale);
}

ZARN_HOST_DEVICE inline float merged_log_sum_exp(float exponential_sum, float lse_max) {
  return exponential_sum == 0.0f ? infinity() : fmaf(lse_max, kPieceLseUnscale, logf(exponential_sum));
}

ZARN_HOST_DEVICE inline float split_weight(float piece_lse, float lse_max, float exponential_sum) {
  return exponential_sum == 0.0f ? 0.0f : piece_exponential(piece_lse, lse_max) / exponential_sum;
}

}  // namespace zarn
