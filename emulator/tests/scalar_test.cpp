// Scalar semantics: double-width integer products, the rounding modifiers and FP8 conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"
#include "scalar.h"

namespace {

using namespace zemu_test;

// mad.hi adds to the high half of the double-width product, mad.wide to the whole of it.
TEST(EmulatorSemantics, MadHiAndWideUseTheDoubleWidthProduct) {
  const Probe_run r = run(
      "mov.u32 %r3, -1;\nmov.u32 %r4, 2;\nmov.u32 %r5, 5;\nmov.u64 %rd5, 3;\nmov.u32 %r6, -3;\n"
      "mad.hi.u32 %r7, %r3, %r4, %r5;\nmad.lo.u32 %r8, %r3, %r4, %r5;\nmad.hi.s32 %r9, %r6, %r4, %r5;\n"
      "mad.wide.u32 %rd6, %r3, %r4, %rd5;\nmad.wide.s32 %rd7, %r6, %r4, %rd5;\n"
      "st.global.v4.u32 [%rd1], {%r7, %r8, %r9, %r9};\nst.global.v2.u64 [%rd1+16], {%rd6, %rd7};\n",
      1);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  EXPECT_EQ(stored_word(r, 0), 1u + 5u);            // (2^32 - 1) x 2 = 2^33 - 2: high word 1
  EXPECT_EQ(stored_word(r, 1), 0xfffffffeu + 5u);   // low word 2^32 - 2
  EXPECT_EQ(stored_word(r, 2), 0xffffffffu + 5u);   // -3 x 2 = -6: high word -1
  uint64_t wide[2];
  std::memcpy(wide, &r.buffer[16], 16);
  EXPECT_EQ(wide[0], 0x1fffffffeull + 3);
  EXPECT_EQ(wide[1], static_cast<uint64_t>(-6 + 3));
}

// The rounding modifiers of add, mul, rcp and cvt round as they say, not to nearest.
TEST(EmulatorSemantics, DirectedRoundingModifiers) {
  // 1 + 2^-30 and 1/3 are not floats; 1/3 as a double converted to float.
  const Probe_run r = run(
      "add.rz.f32 %f1, 0f3F800000, 0f30800000;\nadd.rp.f32 %f2, 0f3F800000, 0f30800000;\n"
      "add.rm.f32 %f3, 0fBF800000, 0fB0800000;\nmul.rz.f32 %f4, 0f3EAAAAAB, 0f40400000;\n"
      "mul.rp.f32 %f5, 0f3EAAAAAB, 0f40400000;\nrcp.rz.f32 %f6, 0f40400000;\nrcp.rp.f32 %f7, 0f40400000;\n"
      "cvt.rz.f32.f64 %f8, 0d3FD5555555555555;\ncvt.rp.f32.f64 %f9, 0d3FD5555555555555;\n"
      "cvt.rn.f32.f64 %f10, 0d3FD5555555555555;\n"
      "st.global.v4.f32 [%rd1], {%f1, %f2, %f3, %f4};\nst.global.v4.f32 [%rd1+16], {%f5, %f6, %f7, %f8};\n"
      "st.global.v2.f32 [%rd1+32], {%f9, %f10};\n",
      1);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  const uint32_t expected[] = {
      0x3f800000u, 0x3f800001u,  // 1 + 2^-30 toward zero, up
      0xbf800001u,               // -1 - 2^-30 down
      0x3f800000u, 0x3f800001u,  // 0x3eaaaaab x 3 = 1 + 2^-25 toward zero, up
      0x3eaaaaaau, 0x3eaaaaabu,  // 1/3 toward zero, up
      0x3eaaaaaau, 0x3eaaaaabu,  // the double nearest 1/3 toward zero, up
      0x3eaaaaabu};              // and to nearest
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stored_word(r, i), expected[i]) << i;
}

// cvt.rn.f16x2.e4m3x2 in the sequences CUTLASS's converters emit for FP8 to f16 and to bf16 (a
// word of four e4m3 bytes split into 16-bit halves, each converted low byte to low half; bf16 by
// way of f32): exact values, signed zeros, subnormals, the largest value and NaN.
TEST(EmulatorSemantics, Fp8E4m3ToHalfAndBfloat16) {
  const struct {
    uint8_t byte;
    float value;
  } cases[] = {{0x00, 0.0f}, {0x80, -0.0f}, {0x01, 0x1p-9f}, {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f}, {0x38, 1.0f},
               {0x3c, 1.5f}, {0x51, 9.0f}, {0x7e, 448.0f}, {0xfe, -448.0f}, {0xb9, -1.125f}, {0x7f, NAN}, {0xff, NAN}};
  constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
  for (int first = 0; first < kCases; first += 4) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t{cases[(first + i) % kCases].byte} << (8 * i);
    const Probe_run r = run(
        "mov.b32 %r3, " + std::to_string(word) + ";\n"
        "{\n.reg .b16 lo, hi;\nmov.b32 {lo, hi}, %r3;\ncvt.rn.f16x2.e4m3x2 %r4, lo;\ncvt.rn.f16x2.e4m3x2 %r5, hi;\n}\n"
        "{.reg .f16 low,high;\nmov.b32 {low,high},%r4;\ncvt.f32.f16 %f1, low;}\n"
        "{.reg .f16 low,high;\nmov.b32 {low,high},%r4;\ncvt.f32.f16 %f2, high;}\n"
        "cvt.rn.bf16x2.f32 %r6, %f2, %f1;\n"
        "st.global.v4.u32 [%rd1], {%r4, %r5, %r6, %r6};\n",
        1);
    ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
    const uint32_t halves[2] = {stored_word(r, 0), stored_word(r, 1)}, bf16 = stored_word(r, 2);
    for (int i = 0; i < 4; ++i) {
      const float want = cases[(first + i) % kCases].value;
      const uint16_t h = static_cast<uint16_t>(halves[i / 2] >> (16 * (i % 2)));
      const float got = zemu::f16_to_f32(h);
      if (std::isnan(want)) {  // the ISA does not say which NaN
        EXPECT_TRUE(std::isnan(got)) << "byte " << int(cases[(first + i) % kCases].byte);
      } else {
        EXPECT_EQ(got, want) << "byte " << int(cases[(first + i) % kCases].byte);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
      }
      if (i < 2) {
        const float via_f32 = zemu::bf16_to_f32(static_cast<uint16_t>(bf16 >> (16 * i)));
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(via_f32));
        else EXPECT_EQ(via_f32, want) << "bf16 of byte " << int(cases[(first + i) % kCases].byte);
      }
    }
  }
}

// prmt.b32 d, a, b, c: byte i of d is byte (c >> 4i) & 7 of {b, a} (a bytes 0-3, b bytes 4-7), or
// that byte's sign replicated where bit 3 of the nibble is set; a parser refuses the other modes.
TEST(EmulatorSemantics, BytePermute) {
  const uint32_t a = 0x83828180u, b = 0x07060504u;
  const struct {
    uint32_t selector, want;
  } cases[] = {{0x3210, a},           {0x7654, b},           {0x0123, 0x80818283u}, {0x5140, 0x05810480u},
               {0x7362, 0x07830682u}, {0x8888, 0xffffffffu}, {0xc840, 0x00ff0480u}, {0x76543210, 0x83828180u}};
  for (const auto& c : cases) {
    const Probe_run r = run("mov.b32 %r3, " + std::to_string(a) + ";\nmov.b32 %r4, " + std::to_string(b) +
                                ";\nmov.b32 %r5, " + std::to_string(c.selector) +
                                ";\nprmt.b32 %r6, %r3, %r4, %r5;\nst.global.u32 [%rd1], %r6;\n",
                            1);
    ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
    EXPECT_EQ(stored_word(r, 0), c.want) << std::hex << c.selector;
  }
  EXPECT_THROW(run("prmt.b32.f4e %r6, %r3, %r4, %r5;\n", 1), std::runtime_error);
}

// bfi.b32 f, a, b, c, d: b with the low d bits of a in place of its bits from bit c on; bits past
// bit 31 are dropped, a field of length 0 or from past bit 31 leaves b, and c and d count their
// low bytes only.
TEST(EmulatorSemantics, BitFieldInsert) {
  const uint32_t a = 0x12345678u, b = 0xffff0000u;
  const struct {
    uint32_t position, length, want;
  } cases[] = {{0, 8, 0xffff0078u},  {16, 16, 0x56780000u}, {7, 25, 0x1a2b3c00u}, {28, 8, 0x8fff0000u},
               {4, 0, b},             {32, 4, b},            {0x104, 0x204, 0xffff0080u}, {0, 32, a}};
  for (const auto& c : cases) {
    const Probe_run r = run("mov.b32 %r3, " + std::to_string(a) + ";\nmov.b32 %r4, " + std::to_string(b) +
                                ";\nmov.b32 %r5, " + std::to_string(c.position) + ";\nbfi.b32 %r6, %r3, %r4, %r5, " +
                                std::to_string(c.length) + ";\nst.global.u32 [%rd1], %r6;\n",
                            1);
    ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
    EXPECT_EQ(stored_word(r, 0), c.want) << c.position << " " << c.length;
  }
  const Probe_run wide = run("mov.b64 %rd3, 0xff;\nmov.b64 %rd4, 0;\nbfi.b64 %rd5, %rd3, %rd4, 60, 8;\n"
                             "st.global.u64 [%rd1], %rd5;\n",
                             1);
  ASSERT_TRUE(wide.report.errors.empty()) << wide.report.errors[0];
  uint64_t stored;
  std::memcpy(&stored, &wide.buffer[0], 8);
  EXPECT_EQ(stored, 0xf000000000000000ull);
}

}  // namespace
