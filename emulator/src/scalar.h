// Bit patterns, conversions and rounding of the scalar semantics, shared by the files of the
// interpreter.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ptx_module.h"

namespace zemu {

// The host's rounding mode set to an instruction's directed rounding (.rz, .rm, .rp) while it
// computes; the round-to-nearest modifiers and none leave it as it is.
struct Rounding {
  bool directed = false;
  int saved = 0;
  explicit Rounding(Round r) {
    const int mode = r == kRz ? FE_TOWARDZERO : r == kRm ? FE_DOWNWARD : FE_UPWARD;
    directed = r == kRz || r == kRm || r == kRp;
    if (directed) saved = std::fegetround(), std::fesetround(mode);
  }
  ~Rounding() {
    if (directed) std::fesetround(saved);
  }
  Rounding(const Rounding&) = delete;
  Rounding& operator=(const Rounding&) = delete;
};

template <typename To, typename From>
inline To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &v, sizeof(To));
  return t;
}
inline float as_f32(uint64_t bits) { return bits_as<float>(static_cast<uint32_t>(bits)); }
inline uint64_t f32_bits(float f) { return bits_as<uint32_t>(f); }
inline double as_f64(uint64_t bits) { return bits_as<double>(bits); }
inline uint64_t f64_bits(double f) { return bits_as<uint64_t>(f); }
inline float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }

inline float bf16_to_f32(uint16_t h) { return as_f32(static_cast<uint64_t>(h) << 16); }
inline uint16_t f32_to_bf16(float f) {
  const uint32_t b = static_cast<uint32_t>(f32_bits(f));
  if (std::isnan(f)) return 0x7fc0;
  return static_cast<uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}
inline float f16_to_f32(uint16_t h) {
  _Float16 v;
  std::memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
inline uint16_t f32_to_f16(float f) {
  const _Float16 v = static_cast<_Float16>(f);
  uint16_t h;
  std::memcpy(&h, &v, 2);
  return h;
}

// An e4m3 value (FP8: sign, 4 exponent bits of bias 7, 3 mantissa bits; no infinities, NaN where
// exponent and mantissa are all ones). Every one is exact in f16, bf16 and f32.
inline float e4m3_to_f32(uint8_t x) {
  const int exponent = (x >> 3) & 15, mantissa = x & 7;
  const float sign = x & 0x80 ? -1.0f : 1.0f;
  if (exponent == 15 && mantissa == 7) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  return sign * (exponent ? std::ldexp(1.0f + mantissa / 8.0f, exponent - 7) : std::ldexp(mantissa / 8.0f, -6));
}

inline uint64_t width_mask(Type t) {
  const int b = type_bytes(t);
  return b >= 8 ? ~0ull : ((1ull << (8 * b)) - 1);
}
inline int64_t sign_extend(uint64_t v, Type t) {
  const int bits = 8 * type_bytes(t);
  if (bits >= 64) return static_cast<int64_t>(v);
  const uint64_t m = 1ull << (bits - 1);
  v &= (1ull << bits) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace zemu
