// The kernels' scalar arithmetic, run on the host from the source the kernels use.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zarn_mla/softmax_math.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

TEST(Exp2, KeepsResultsInTheSubnormalRange) {
  EXPECT_EQ(zarn::exp2_keep_subnormals(-130.0f), std::ldexp(1.0f, -130));
  EXPECT_EQ(zarn::exp2_keep_subnormals(-149.0f), std::ldexp(1.0f, -149));
  EXPECT_GT(zarn::exp2_keep_subnormals(-140.5f), 0.0f);
  EXPECT_EQ(zarn::exp2_keep_subnormals(-126.0f), std::ldexp(1.0f, -126));
  EXPECT_EQ(zarn::exp2_keep_subnormals(-1000.0f), 0.0f);
  EXPECT_EQ(zarn::exp2_keep_subnormals(-kInf), 0.0f);
  EXPECT_EQ(zarn::exp2_keep_subnormals(0.0f), 1.0f);
  EXPECT_TRUE(std::isnan(zarn::exp2_keep_subnormals(kNaN)));
}

TEST(Softmax, MaskedScoresAndEmptyRows) {
  const float lambda = zarn::softmax_scale_log2(0.5);
  EXPECT_EQ(zarn::row_max_offset(-kInf), 0.0f);
  EXPECT_EQ(zarn::row_max_offset(3.0f), 3.0f);
  EXPECT_EQ(zarn::probability(-kInf, lambda, 0.0f), 0.0f);
  EXPECT_EQ(zarn::probability(3.0f, lambda, zarn::row_max_offset(3.0f)), 1.0f);
  // Rescale factors: from no key to a key, and a row that stays fully masked (no NaN).
  EXPECT_EQ(zarn::rescale_factor(-kInf, 2.0f, lambda), 0.0f);
  EXPECT_EQ(zarn::rescale_factor(-kInf, -kInf, lambda), 0.0f);
  EXPECT_FLOAT_EQ(zarn::rescale_factor(1.0f, 3.0f, lambda), std::exp2(-2.0f * lambda));
  EXPECT_EQ(zarn::rescale_factor(3.0f, 3.0f, lambda), 1.0f);
}

// Scales whose product with the scores overflows float32 still give a one-hot softmax: the row's
// maximum 1, every smaller score 0, no NaN.
TEST(Softmax, LargeScalesGiveOneHotRowsNotNaN) {
  for (const float scale_log2 : {zarn::softmax_scale_log2(1e30), 3e38f}) {
    const float max = 40.0f;
    EXPECT_EQ(zarn::probability(max, scale_log2, zarn::row_max_offset(max)), 1.0f) << scale_log2;
    EXPECT_EQ(zarn::probability(39.0f, scale_log2, zarn::row_max_offset(max)), 0.0f) << scale_log2;
    EXPECT_EQ(zarn::probability(-3e38f, scale_log2, zarn::row_max_offset(3e38f)), 0.0f) << scale_log2;
    EXPECT_EQ(zarn::rescale_factor(39.0f, max, scale_log2), 0.0f) << scale_log2;
  }
}

// A block's probabilities are taken against the row's reference maximum while they stay within
// 2^8 of it, so that the rescale factor is exactly 1; past that, or from no key, against the
// block's maximum. The largest probability of a block is at most 2^8 either way.
TEST(Softmax, ReferenceMaximumMovesOnlyPastTheHeadroom) {
  const float lambda = zarn::softmax_scale_log2(0.5);
  const struct {
    float row_max, block_max, scale_log2, reference;
  } cases[] = {
      {-kInf, 2.0f, lambda, 2.0f},    // the row's first key
      {-kInf, -kInf, lambda, -kInf},  // still no key: no NaN
      {1.0f, 1.0f, lambda, 1.0f},
      {1.0f, 12.0f, lambda, 1.0f},    // 11 x lambda = 7.9 in log2: within the headroom
      {1.0f, 13.0f, lambda, 13.0f},   // 8.7: past it
      {39.0f, 40.0f, 3e38f, 40.0f},   // a scale whose products overflow
  };
  for (const auto& c : cases) {
    const float reference = zarn::reference_row_max(c.row_max, c.block_max, c.scale_log2);
    EXPECT_EQ(reference, c.reference) << c.row_max << " " << c.block_max;
    if (reference == c.row_max && c.row_max != -kInf)
      EXPECT_EQ(zarn::rescale_factor(c.row_max, reference, c.scale_log2), 1.0f);
    if (c.block_max != -kInf)
      EXPECT_LE(zarn::probability(c.block_max, c.scale_log2, zarn::row_max_offset(reference)),
                std::exp2(zarn::kProbabilityHeadroomLog2));
  }
}

struct Lse_case {
  const char* name;
  float row_max, row_sum, scale;
  bool split;
  float expected;
};

class RowLogSumExp : public ::testing::TestWithParam<Lse_case> {};

TEST_P(RowLogSumExp, MatchesTheNaturalLogarithm) {
  const Lse_case& c = GetParam();
  // A split piece's goes to the combine times kPieceLseScale.
  const float got = zarn::row_log_sum_exp(c.row_max, c.row_sum, c.scale, c.split) *
                    (c.split ? zarn::kPieceLseUnscale : 1.0f);
  if (std::isinf(c.expected)) {
    EXPECT_EQ(got, c.expected);
  } else {
    EXPECT_NEAR(got, c.expected, 1e-5f * std::max(1.0f, std::fabs(c.expected)));
  }
}

void PrintTo(const Lse_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Finalisation, RowLogSumExp,
    ::testing::Values(
        Lse_case{"one_key", 2.0f, 1.0f, 0.5f, false, 1.0f},
        Lse_case{"many_keys", 2.0f, 64.0f, 0.5f, true, 1.0f + std::log(64.0f)},
        // Below the smallest normal float the sum is scaled by 2^24 before the logarithm.
        Lse_case{"subnormal_sum", 0.0f, 1e-40f, 1.0f, false, float(std::log(1e-40))},
        Lse_case{"smallest_normal", 0.0f, 1.17549435e-38f, 1.0f, false, float(std::log(1.17549435e-38))},
        Lse_case{"empty_direct", 5.0f, 0.0f, 1.0f, false, kInf},
        Lse_case{"empty_split", 5.0f, 0.0f, 1.0f, true, -kInf},
        Lse_case{"nan_direct", 5.0f, std::nanf(""), 1.0f, false, kInf},
        Lse_case{"nan_split", 5.0f, std::nanf(""), 1.0f, true, -kInf},
        // Past float32 on the direct path, the value float32 makes of it; a piece's stays finite.
        Lse_case{"beyond_float32_direct", 50.0f, 1.0f, 3e37f, false, kInf},
        Lse_case{"beyond_float32_piece", 50.0f, 1.0f, 3e37f, true, kInf}),
    [](const ::testing::TestParamInfo<Lse_case>& info) { return std::string(info.param.name); });

TEST(Finalisation, InverseOfTheRowSum) {
  EXPECT_EQ(zarn::inverse_row_sum(0.0f), 1.0f);
  EXPECT_EQ(zarn::inverse_row_sum(kNaN), 1.0f);
  EXPECT_EQ(zarn::inverse_row_sum(4.0f), 0.25f);
  EXPECT_EQ(zarn::inverse_row_sum(3.0f), 1.0f / 3.0f);
}

TEST(CausalMask, LimitPerFoldedRow) {
  // Two query positions of 16 heads each, 65 keys: position 0 sees keys 0..63, position 1 all 65.
  for (int row = 0; row < 16; ++row) EXPECT_EQ(zarn::causal_key_limit(65, 32, 16, row), 63) << row;
  for (int row = 16; row < 32; ++row) EXPECT_EQ(zarn::causal_key_limit(65, 32, 16, row), 64) << row;
  // Rows past seqlen_q (never stored): the division truncates toward zero.
  EXPECT_EQ(zarn::causal_key_limit(65, 32, 16, 32 + 5), 64);
  EXPECT_EQ(zarn::causal_key_limit(65, 32, 16, 32 + 20), 65);  // -21 / 16 = -1, not -2
  // One query position: every row sees every key.
  for (int row = 0; row < 128; ++row) EXPECT_EQ(zarn::causal_key_limit(1000, 128, 128, row), 999);
}

TEST(CausalMask, BlocksToMask) {
  // Up to 64 query positions never need more than the last two blocks.
  for (int seqlen_k : {1, 63, 64, 65, 127, 128, 129, 1000, 4096})
    for (int positions : {1, 2, 17, 63, 64}) {
      const int block_end = (seqlen_k + 63) / 64;
      EXPECT_LE(zarn::causal_masked_blocks(seqlen_k, positions * 2, 2, block_end, 64), 2)
          << seqlen_k << " keys, " << positions << " positions";
    }
  // 200 positions, 1000 keys: position 0 sees keys up to 800, so blocks 12..15 hold masked keys.
  EXPECT_EQ(zarn::causal_masked_blocks(1000, 200, 1, 16, 64), 4);
  // More positions than keys: every block.
  EXPECT_EQ(zarn::causal_masked_blocks(100, 300, 1, 2, 64), 2);
}

// The combine kernel's weights over a row's split log-sum-exps, in lane order.
struct Merge {
  float merged;
  std::vector<float> weights;
};

Merge merge(const std::vector<float>& lses) {
  float m = -kInf;
  for (float l : lses) m = std::fmax(m, l);
  m = zarn::max_or_zero(m);
  float sum = 0.0f;
  for (float l : lses) sum += zarn::piece_exponential(l, m);
  Merge out{zarn::merged_log_sum_exp(sum, m), {}};
  for (float l : lses) out.weights.push_back(zarn::split_weight(l, m, sum));
  return out;
}

// The pieces' log-sum-exps as the attention kernel writes them.
std::vector<float> pieces(const std::vector<float>& lses) {
  std::vector<float> scaled;
  for (float l : lses) scaled.push_back(l * zarn::kPieceLseScale);
  return scaled;
}

TEST(CombineWeights, WorkedExample) {
  const Merge m = merge(pieces({1.0f, 3.0f}));
  EXPECT_NEAR(m.merged, 3.126928f, 1e-6f);
  EXPECT_NEAR(m.weights[0], 0.119203f, 1e-6f);
  EXPECT_NEAR(m.weights[1], 0.880797f, 1e-6f);
}

TEST(CombineWeights, EmptySplitGetsWeightZero) {
  const Merge m = merge(pieces({-kInf, 2.5f}));
  EXPECT_EQ(m.merged, 2.5f);
  EXPECT_EQ(m.weights[0], 0.0f);
  EXPECT_EQ(m.weights[1], 1.0f);
}

TEST(CombineWeights, AllSplitsEmpty) {
  const Merge m = merge(pieces({-kInf, -kInf, -kInf}));
  EXPECT_EQ(m.merged, kInf);
  for (float w : m.weights) EXPECT_EQ(w, 0.0f);
}

// Pieces of a row whose log-sum-exp lies beyond float32 (scale 3e37, raw maxima 50 and 49): the
// larger weighs 1, and the merged value is what float32 makes of the true one.
TEST(CombineWeights, PiecesBeyondFloat32StillCompare) {
  const float scale = 3e37f;
  const Merge m = merge({zarn::row_log_sum_exp(50.0f, 2.0f, scale, true), zarn::row_log_sum_exp(49.0f, 7.0f, scale, true)});
  EXPECT_EQ(m.merged, kInf);
  EXPECT_EQ(m.weights[0], 1.0f);
  EXPECT_EQ(m.weights[1], 0.0f);
}

// Scales whose product left float32 (an FP8 cache's scale times the softmax scale): brought to the
// nearest normal float, they give the probabilities of the true scale, and a masked score 0, not NaN.
TEST(ScaleProducts, OutOfRangeProductsGiveTheTrueProbabilities) {
  EXPECT_EQ(zarn::within_float_range(1.5f), 1.5f);
  EXPECT_EQ(zarn::within_float_range(0.0f), FLT_MIN);
  EXPECT_EQ(zarn::within_float_range(1e-42f), FLT_MIN);
  EXPECT_EQ(zarn::within_float_range(kInf), FLT_MAX);
  const float tiny = zarn::within_float_range(1e-45f * 0.06f), huge = zarn::within_float_range(1e30f * 1e30f);
  // Every visible key equally likely; the masked one not at all.
  EXPECT_EQ(zarn::probability(3.0f, tiny, 5000.0f), 1.0f);
  EXPECT_EQ(zarn::probability(-kInf, tiny, 5.0f), 0.0f);
  // One-hot on the maximum.
  EXPECT_EQ(zarn::probability(5.0f, huge, 5.0f), 1.0f);
  EXPECT_EQ(zarn::probability(4.999f, huge, 5.0f), 0.0f);
  EXPECT_EQ(zarn::probability(-kInf, huge, 5.0f), 0.0f);
  EXPECT_EQ(zarn::rescale_factor(4.0f, 5.0f, tiny), 1.0f);
}

TEST(CombineWeights, MagnitudesFarApartStayFinite) {
  const Merge m = merge(pieces({-1000.0f, 1000.0f, 999.0f}));
  EXPECT_TRUE(std::isfinite(m.merged));
  EXPECT_NEAR(m.merged, 1000.0f + std::log1p(std::exp(-1.0f)), 1e-3f);
  EXPECT_EQ(m.weights[0], 0.0f);
  // The merged value near 1000 carries an absolute rounding of ~6e-5, which the weights inherit.
  EXPECT_NEAR(m.weights[1] + m.weights[2], 1.0f, 1e-4f);
}

}  // namespace

// A bf16 query row scaled for fp16 products: its largest magnitude lands in [2^14, 2^15), and the
// factor that undoes it is exact; rows of zeros, with an infinity or a NaN are left alone, and
// subnormal rows are scaled by at most 2^126.
TEST(QueryScaling, LargestMagnitudeLandsBelowTheHalfRange) {
  auto bf16_bits = [](float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    return (bits >> 16) & 0x7fffu;
  };
  for (float largest : {1.0f, 0.75f, 1e-3f, 3.0e4f, 65504.0f, 1e20f, -7.5f, 3.0e38f, 1e-30f}) {
    const int e = zarn::query_row_exponent(bf16_bits(largest));
    const float scaled = std::fabs(largest) * zarn::exp2_integer(e);
    EXPECT_GE(scaled, 16384.0f) << largest;
    EXPECT_LT(scaled, 32768.0f) << largest;
    EXPECT_EQ(zarn::exp2_integer(e) * zarn::exp2_integer(-e), 1.0f) << largest;
  }
  EXPECT_EQ(zarn::query_row_exponent(0), 0);
  EXPECT_EQ(zarn::query_row_exponent(bf16_bits(INFINITY)), 0);
  EXPECT_EQ(zarn::query_row_exponent(bf16_bits(NAN)), 0);
  EXPECT_EQ(zarn::query_row_exponent(1), 126);  // the smallest bf16 subnormal
  EXPECT_EQ(zarn::exp2_integer(-126), 0x1p-126f);
  EXPECT_EQ(zarn::exp2_integer(127), 0x1p127f);
}
