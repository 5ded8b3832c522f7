// Scalar semantics: double-width integer products and the rounding modifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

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

}  // namespace
