// Decoding: what the parser does not know is an error naming its line, including the forms of
// known instructions whose semantics the emulator does not implement.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "probe.h"

namespace {

using namespace zemu_test;

class UnsupportedInstruction : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsupportedInstruction, IsAnErrorNamingItsLine) {
  const std::string instruction = GetParam();
  const std::string text = kernel(instruction + "\n");
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find(instruction), '\n'));
  zemu::Module m;
  try {
    zemu::parse_ptx(text, "probe.ptx", m);
    FAIL() << "parsed";
  } catch (const std::exception& e) {
    const std::string expected = "probe.ptx:" + std::to_string(line) + ": unsupported instruction: " +
                                 instruction.substr(0, instruction.find(' '));
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Emulator, UnsupportedInstruction,
                         ::testing::Values("tanh.approx.f32 %f1, %f2;",
                                           // 16-bit conversions round to nearest only.
                                           "cvt.rz.f16.f32 %rs1, %f1;", "cvt.rm.bf16.f32 %rs1, %f1;",
                                           // Carry chains are not implemented.
                                           "mad.lo.cc.u32 %r3, %r1, %r1, %r1;", "bar.red.popc.u32 %r3, 0, %p1;"));

}  // namespace

namespace {

// Inline assembly repeats its labels in braced blocks: each branch goes to its own block's label.
TEST(EmulatorParser, LabelsAreScopedToTheirBracedBlock) {
  using namespace zemu_test;
  const Probe_run r = run("mov.u32 %r3, 7;\n{\nbra DONE;\nmov.u32 %r3, 1;\nDONE:\n}\nadd.s32 %r3, %r3, 10;\n"
                          "{\nbra DONE;\nmov.u32 %r3, 2;\nDONE:\n}\n" + store_per_thread("%r3"),
                          32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  EXPECT_EQ(stored_word(r, 0), 17u);
}

}  // namespace

namespace {

// Inline assembly declares registers without '%' and uses them as addresses; %cluster_ctarank is 0
// without cluster launches.
TEST(EmulatorParser, RegistersWithoutPercentAndTheClusterRank) {
  using namespace zemu_test;
  const Probe_run r = run("{\n.reg .b32 slot;\nmov.u32 %r3, %cluster_ctarank;\nshl.b32 %r4, %r1, 2;\n"
                          "add.s32 slot, %r2, %r4;\nadd.s32 %r5, %r1, %r3;\nst.shared.u32 [slot], %r5;\n"
                          "ld.shared.u32 %r6, [slot];\n}\n" + store_per_thread("%r6"),
                          32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(stored_word(r, i), static_cast<uint32_t>(i));
}

}  // namespace
