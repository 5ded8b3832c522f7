// Decoding: what the parser does not know is an error naming its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

TEST(EmulatorCheckTest, UnsupportedInstructionNamesItsLine) {
  const std::string text = kernel("tanh.approx.f32 %f1, %f2;\n");
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find("tanh"), '\n'));
  zemu::Module m;
  try {
    zemu::parse_ptx(text, "probe.ptx", m);
    FAIL() << "parsed";
  } catch (const std::exception& e) {
    const std::string expected = "probe.ptx:" + std::to_string(line) + ": unsupported instruction: tanh.approx.f32";
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

}  // namespace
