// Scalar semantics: integer and floating-point arithmetic with the ISA's rounding modifiers,
// comparisons, selection and conversions.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>

#include "block.h"

namespace zemu {

// Computes the results of arithmetic, comparison, selection and conversion instructions for one
// thread, on operands held as 64-bit register images. The exec functions read sources with value,
// work out whether the result counts as defined, write both through set and return Step::Next.
// exec_arithmetic sends integers to integer_op and f32 to float_op, and does f64 and predicates
// itself; exec_compare and exec_convert wrap compare and convert in the same way. Integer code
// masks or extends its operands by type, since the bits above the type's width carry no meaning.
// Operations with no case here generally end in fail with the thread and instruction.
uint64_t Block_runner::integer_op(const Instr& in, uint64_t a, uint64_t b, uint64_t c, Thread& t) {
  const Type ty = in.type;
  const uint64_t m = width_mask(ty);
  const bool sgn = type_signed(ty);
  const int bits = 8 * type_bytes(ty);
  switch (in.op) {
    case Op::Add: return (a + b) & m;
    case Op::Sub: return (a - b) & m;
    case Op::Mul: return (a * b) & m;
    case Op::Mad: return (a * b + c) & m;
    // Reuses the MulHi case through a copied instruction, so c is added to the high half alone and
    // the sum wraps at the type's width.
    case Op::MadHi: {
      Instr high = in;
      high.op = Op::MulHi;
      return (integer_op(high, a, b, 0, t) + c) & m;
    }
    case Op::MadWide: {
      Instr wide = in;
      wide.op = Op::MulWide;
      // The sum is twice as wide as the operands: 16-bit sources keep 32 bits, mask 0xffffffff.
      // For 32-bit sources the shift count would be 64, which C++ leaves undefined, hence the
      // separate all-ones value.
      const uint64_t wide_mask = bits >= 32 ? ~0ull : (1ull << (2 * bits)) - 1;
      return (integer_op(wide, a, b, 0, t) + c) & wide_mask;
    }
    case Op::MulHi: {
      // A product of two 32-bit values fits in 64 bits, so plain 64-bit arithmetic is enough.
      // Unsigned 0xffffffff * 2 is 0x1fffffffe, whose high half is 1.
      if (bits == 32) {
        const int64_t p = sgn ? sign_extend(a, ty) * sign_extend(b, ty) : static_cast<int64_t>((a & m) * (b & m));
        return (static_cast<uint64_t>(p) >> 32) & m;
      }
      const __int128 p = sgn ? static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b)
                             : static_cast<__int128>(static_cast<unsigned __int128>(a) * b);
      return static_cast<uint64_t>(p >> 64);
    }
    case Op::MulWide: {
      // Both factors are extended to 64 bits before the multiplication; s32 0xffffffff times 2
      // gives -2 over all 64 bits, where the unsigned path gives 0x1fffffffe.
      if (sgn) return static_cast<uint64_t>(sign_extend(a, ty) * sign_extend(b, ty));
      return (a & m) * (b & m);
    }
    case Op::Div:
    case Op::Rem: {
      if ((b & m) == 0) return in.op == Op::Div ? m : a & m;  // undefined in the ISA; never trap the host
      if (sgn) {
        const int64_t x = sign_extend(a, ty), y = sign_extend(b, ty);
        // Dividing by -1 is negation with remainder 0, so the host's division is bypassed, where
        // the most negative dividend could overflow. For s32, -2^31 becomes 2^31 in the 64-bit x
        // and the mask leaves 0x80000000.
        if (y == -1) return static_cast<uint64_t>(in.op == Op::Div ? -x : 0) & m;
        return static_cast<uint64_t>(in.op == Op::Div ? x / y : x % y) & m;
      }
      return (in.op == Op::Div ? (a & m) / (b & m) : (a & m) % (b & m));
    }
    case Op::And: return a & b & m;
    case Op::Or: return (a | b) & m;
    case Op::Xor: return (a ^ b) & m;
    case Op::Not: return ~a & m;
    // The count is the low 32 bits of b and is not reduced modulo the width: shifting a 32-bit
    // value by 32 gives 0. The test also keeps the host shift below 64.
    case Op::Shl: return (b & 0xffffffffu) >= static_cast<uint64_t>(bits) ? 0 : (a << b) & m;
    case Op::Shr: {
      // Counts past the width are clamped to it, and then the result is pure fill: zeros for
      // unsigned types, copies of the sign for signed ones. An s32 -8 shifted by 40 has s = 32 and
      // gives 0xffffffff.
      const uint64_t s = std::min<uint64_t>(b & 0xffffffffu, bits);
      if (sgn) {
        const int64_t x = sign_extend(a, ty);
        return static_cast<uint64_t>(s >= static_cast<uint64_t>(bits) ? (x < 0 ? -1 : 0) : (x >> s)) & m;
      }
      return s >= static_cast<uint64_t>(bits) ? 0 : ((a & m) >> s);
    }
    case Op::Prmt: {
      // The default mode (the parser refuses the others): selector nibble i picks byte i of d from
      // the eight bytes {b, a}; its bit 3 replicates the picked byte's sign bit instead.
      const uint64_t bytes = (a & 0xffffffffu) | ((b & 0xffffffffu) << 32);
      uint64_t r = 0;
      for (int i = 0; i < 4; ++i) {
        // Selector 0x3210 returns a unchanged and 0x0123 reverses its bytes; nibbles 4 to 7 pick
        // from b.
        const uint64_t nibble = (c >> (4 * i)) & 0xf;
        uint64_t byte = (bytes >> (8 * (nibble & 7))) & 0xff;
        if (nibble & 8) byte = (byte & 0x80) ? 0xff : 0;
        r |= byte << (8 * i);
      }
      return r;
    }
    case Op::Neg: return (0 - a) & m;
    case Op::Abs: return static_cast<uint64_t>(std::llabs(sign_extend(a, ty))) & m;
    case Op::Min:
    case Op::Max: {
      // The comparison sees extended values while the result is taken from the raw operands: for
      // s32, 0xffffffff counts as -1 and is less than 1, for u32 it is the larger one.
      bool less = sgn ? sign_extend(a, ty) < sign_extend(b, ty) : (a & m) < (b & m);
      if (in.op == Op::Min) return (less ? a : b) & m;
      return (less ? b : a) & m;
    }
    default: fail(t, &in, "unsupported integer operation");
  }
}

// The order matters: subnormal inputs are flushed first, the operation runs under the
// instruction's rounding mode, then saturation and the flush of the result follow. The host's mode
// comes back when rounding goes out of scope at the return.
float Block_runner::float_op(const Instr& in, float a, float b, float c, Thread& t) {
  if (in.ftz) a = flush(a), b = flush(b), c = flush(c);
  const Rounding rounding(in.round);
  if (rounding.directed) {
    // Through memory, so that nothing is evaluated outside the rounding mode.
    volatile float va = a, vb = b, vc = c;
    a = va, b = vb, c = vc;
  }
  float r = 0;
  switch (in.op) {
    case Op::Add: r = a + b; break;
    case Op::Sub: r = a - b; break;
    case Op::Mul: r = a * b; break;
    case Op::Fma:
    case Op::Mad: r = std::fma(a, b, c); break;
    case Op::Div: r = a / b; break;
    case Op::Neg: r = -a; break;
    case Op::Abs: r = std::fabs(a); break;
    case Op::Min:
    case Op::Max: {
      // A single NaN operand is ignored and the other one returned; the result is NaN only if both
      // are. The test comes before std::max and std::min because comparisons with NaN are false
      // and their result would then depend on the operand order.
      if (std::isnan(a)) { r = b; break; }
      if (std::isnan(b)) { r = a; break; }
      if (a == b) {  // +0 is larger than -0
        const bool a_negative = std::signbit(a);
        r = in.op == Op::Max ? (a_negative ? b : a) : (a_negative ? a : b);
        break;
      }
      r = in.op == Op::Max ? std::max(a, b) : std::min(a, b);
      break;
    }
    case Op::Ex2: r = std::exp2(a); break;
    case Op::Lg2: r = std::log2(a); break;
    case Op::Rcp: r = 1.0f / a; break;
    default: fail(t, &in, "unsupported floating-point operation");
  }
  // NaN needs its own branch to saturate to 0; everything else is clamped to 0..1, infinities
  // included.
  if (in.sat) r = std::isnan(r) ? 0.0f : std::min(1.0f, std::max(0.0f, r));
  return in.ftz ? flush(r) : r;
}

// Floating-point operands are widened to double, which is exact for f32, so one set of comparisons
// serves both widths. The plain forms, kNe among them, are false when either operand is NaN, and
// the forms ending in u are true.
bool Block_runner::compare(const Instr& in, uint64_t a, uint64_t b) {
  if (type_float(in.type)) {
    double x, y;
    if (in.type == Type::F64) x = as_f64(a), y = as_f64(b);
    else x = as_f32(a), y = as_f32(b);
    if (in.ftz) x = flush(static_cast<float>(x)), y = flush(static_cast<float>(y));
    const bool nan = std::isnan(x) || std::isnan(y);
    switch (in.cmp) {
      case kEq: return !nan && x == y;
      case kNe: return !nan && x != y;
      case kLt: return !nan && x < y;
      case kLe: return !nan && x <= y;
      case kGt: return !nan && x > y;
      case kGe: return !nan && x >= y;
      case kEqu: return nan || x == y;
      case kNeu: return nan || x != y;
      case kLtu: return nan || x < y;
      case kLeu: return nan || x <= y;
      case kGtu: return nan || x > y;
      case kGeu: return nan || x >= y;
      case kNum: return !nan;
      case kNan: return nan;
    }
  }
  const bool sgn = type_signed(in.type);
  const uint64_t m = width_mask(in.type);
  const int64_t x = sgn ? sign_extend(a, in.type) : static_cast<int64_t>(a & m);
  const int64_t y = sgn ? sign_extend(b, in.type) : static_cast<int64_t>(b & m);
  // Equality and unsigned order use the masked bits, signed order the extended values: as s32,
  // 0xffffffff is below 0, as u32 it is the maximum.
  const uint64_t ux = a & m, uy = b & m;
  switch (in.cmp) {
    case kEq: return ux == uy;
    case kNe: return ux != uy;
    case kLt: return sgn ? x < y : ux < uy;
    case kLe: return sgn ? x <= y : ux <= uy;
    case kGt: return sgn ? x > y : ux > uy;
    case kGe: return sgn ? x >= y : ux >= uy;
    default: return false;
  }
}

// Converts v from in.type2 to in.type, with one branch for each pairing of floating-point and
// integer. A pair its branch does not return for, such as an integer to f16, drops through the
// later tests to fail.
uint64_t Block_runner::convert(Thread& t, const Instr& in, uint64_t v) {
  const Type to = in.type, from = in.type2;
  const Rounding rounding(in.round);
  auto src_float = [&]() -> double {
    if (from == Type::F32) return in.ftz ? flush(as_f32(v)) : as_f32(v);
    if (from == Type::F64) return as_f64(v);
    if (from == Type::F16) return f16_to_f32(static_cast<uint16_t>(v));
    if (from == Type::BF16) return bf16_to_f32(static_cast<uint16_t>(v));
    return 0;
  };
  if (type_float(from) && type_float(to)) {
    double x = src_float();
    if (to == Type::F32) {
      float f = static_cast<float>(x);
      // The four integer rounding modifiers make the f32 result integral. Rounding does not act on
      // them, so nearbyint follows the host's current mode; under the default one 2.5 becomes 2
      // and 3.5 becomes 4.
      if (in.round == kRni) f = std::nearbyint(f);
      if (in.round == kRzi) f = std::trunc(f);
      if (in.round == kRmi) f = std::floor(f);
      if (in.round == kRpi) f = std::ceil(f);
      if (in.sat) f = std::isnan(f) ? 0.0f : std::min(1.0f, std::max(0.0f, f));
      if (in.ftz) f = flush(f);
      return f32_bits(f);
    }
    if (to == Type::F64) return f64_bits(x);
    if (to == Type::F16) return f32_to_f16(static_cast<float>(x));
    if (to == Type::BF16) return f32_to_bf16(static_cast<float>(x));
  }
  if (!type_float(from) && type_float(to)) {
    const double x = type_signed(from) ? static_cast<double>(sign_extend(v, from)) : static_cast<double>(v & width_mask(from));
    if (to == Type::F32) {
      float f;
      // A 64-bit integer goes to f32 in one step, because a detour through double would round
      // twice. 2^60 + 2^36 + 1 lies just above the midpoint of two floats and rounds up; double
      // drops the 1, and the tie then goes down to 2^60.
      if (type_bytes(from) == 8) f = type_signed(from) ? static_cast<float>(sign_extend(v, from)) : static_cast<float>(v);
      else f = static_cast<float>(x);
      return f32_bits(f);
    }
    if (to == Type::F64) return f64_bits(x);
  }
  if (type_float(from) && !type_float(to)) {
    double x = src_float();
    // NaN has to leave before the clamp, as it has no integer value and casting it would be
    // undefined.
    if (std::isnan(x)) return 0;
    switch (in.round) {
      case kRni: x = std::nearbyint(x); break;
      case kRmi: x = std::floor(x); break;
      case kRpi: x = std::ceil(x); break;
      // Truncation serves .rzi and also an instruction without an integer rounding modifier.
      default: x = std::trunc(x); break;
    }
    const int bits = 8 * type_bytes(to);
    if (type_signed(to)) {
      const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1) - 1;
      return static_cast<uint64_t>(static_cast<int64_t>(std::min(hi, std::max(lo, x)))) & width_mask(to);
    }
    // The clamp comes after rounding and before the cast: for u8, 300.7 is truncated to 300 and
    // limited to 255, and -5 becomes 0.
    const double hi = std::ldexp(1.0, bits) - 1;
    return static_cast<uint64_t>(std::min(hi, std::max(0.0, x))) & width_mask(to);
  }
  if (!type_float(from) && !type_float(to)) {
    // The source's signedness alone decides the extension: s8 0xff to a 32-bit type gives
    // 0xffffffff, u8 0xff gives 0xff. Narrowing just drops the high bits.
    const uint64_t x = type_signed(from) ? static_cast<uint64_t>(sign_extend(v, from)) : (v & width_mask(from));
    return x & width_mask(to);
  }
  fail(t, &in, "unsupported conversion");
}

Step Block_runner::exec_arithmetic(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  const int nsrc = in.nops - 1;
  bool def = true;
  // One undefined source makes the whole result undefined, whatever its value contributes.
  for (int i = 1; i < in.nops; ++i) def = def && defined(t, o[i]);
  const uint64_t a = value(t, o[1]);
  const uint64_t b = nsrc > 1 ? value(t, o[2]) : 0;
  const uint64_t c = nsrc > 2 ? value(t, o[3]) : 0;
  uint64_t r;
  if (in.type == Type::F32) {
    r = f32_bits(float_op(in, as_f32(a), as_f32(b), as_f32(c), t));
  } else if (in.type == Type::F64) {
    const Rounding rounding(in.round);
    // The volatile copies force the operands to be loaded after the rounding mode is set, so the
    // compiler cannot evaluate the operation ahead of it.
    volatile double vx = as_f64(a), vy = as_f64(b), vz = as_f64(c);
    double x = vx, y = vy, z = vz, v = 0;
    switch (in.op) {
      case Op::Add: v = x + y; break;
      case Op::Sub: v = x - y; break;
      case Op::Mul: v = x * y; break;
      case Op::Fma: case Op::Mad: v = std::fma(x, y, z); break;
      case Op::Div: v = x / y; break;
      case Op::Neg: v = -x; break;
      case Op::Rcp: v = 1.0 / x; break;
      default: fail(t, &in, "unsupported f64 operation");
    }
    r = f64_bits(v);
  } else if (in.type == Type::Pred) {
    // A predicate is bit 0 alone, so Not flips just that bit and the result stays 0 or 1.
    const uint64_t x = a & 1, y = b & 1;
    r = in.op == Op::And ? (x & y) : in.op == Op::Or ? (x | y) : in.op == Op::Xor ? (x ^ y) : in.op == Op::Not ? (x ^ 1) : 0;
  } else {
    r = integer_op(in, a, b, c, t);
  }
  set(t, o[0], r, def);
  return Step::Next;
}

Step Block_runner::exec_compare(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  set(t, o[0], compare(in, value(t, o[1]), value(t, o[2])) ? 1 : 0, defined(t, o[1]) && defined(t, o[2]));
  return Step::Next;
}

// bfi.b32/.b64 f, a, b, c, d: b with the low d & 0xff bits of a in place of its bits from c & 0xff
// on; bits past the type's most significant one are dropped, and a field of length 0 or from past
// it leaves b.
Step Block_runner::exec_bit_field_insert(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  if (in.nops != 5 || (in.type != Type::B32 && in.type != Type::B64)) fail(t, &in, "unsupported bfi form");
  const int bits = in.type == Type::B32 ? 32 : 64;
  const uint64_t a = value(t, o[1]), b = value(t, o[2]) & width_mask(in.type);
  const uint64_t position = value(t, o[3]) & 0xff, length = value(t, o[4]) & 0xff;
  uint64_t r = b;
  if (length > 0 && position < static_cast<uint64_t>(bits)) {
    // The field is cut at the top of the type: for b32, position 28 and length 8 leave 4 bits and
    // the mask 0xf0000000.
    const uint64_t field = std::min<uint64_t>(length, bits - position);
    // A 64-bit field, possible only for b64 at position 0, takes the all-ones constant because
    // shifting by 64 is undefined.
    const uint64_t mask = (field == 64 ? ~uint64_t{0} : (uint64_t{1} << field) - 1) << position;
    r = ((b & ~mask) | ((a << position) & mask)) & width_mask(in.type);
  }
  set(t, o[0], r, defined(t, o[1]) && defined(t, o[2]) && defined(t, o[3]) && defined(t, o[4]));
  return Step::Next;
}

// The definedness follows the predicate and the chosen source only, so an undefined value on the
// side not taken does no harm.
Step Block_runner::exec_select(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  const bool p = value(t, o[3]) != 0;
  set(t, o[0], p ? value(t, o[1]) : value(t, o[2]), defined(t, o[3]) && (p ? defined(t, o[1]) : defined(t, o[2])));
  return Step::Next;
}

// The packed forms are handled here because they produce two halves, each converted on its own;
// all other conversions go through convert.
Step Block_runner::exec_convert(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  if (in.type == Type::F16x2 && in.type2 == Type::E4M3x2) {
    // cvt.rn.f16x2.e4m3x2 d, a: the low byte of a to the low half of d, the high byte to the high half.
    const uint64_t a = value(t, o[1]);
    const uint64_t lo = f32_to_f16(e4m3_to_f32(static_cast<uint8_t>(a))), hi = f32_to_f16(e4m3_to_f32(static_cast<uint8_t>(a >> 8)));
    set(t, o[0], (hi << 16) | lo, defined(t, o[1]));
  } else if (in.type == Type::BF16x2 || in.type == Type::F16x2) {
    // The first source lands in the high half of the result and the second in the low half.
    const float hi = as_f32(value(t, o[1])), lo = as_f32(value(t, o[2]));
    const auto half = [&](float f) -> uint64_t { return in.type == Type::BF16x2 ? f32_to_bf16(f) : f32_to_f16(f); };
    set(t, o[0], (half(hi) << 16) | half(lo), defined(t, o[1]) && defined(t, o[2]));
  } else {
    set(t, o[0], convert(t, in, value(t, o[1])), defined(t, o[1]));
  }
  return Step::Next;
}

}  // namespace zemu
