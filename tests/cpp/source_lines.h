// Helpers for tests of the fatal reports, which carry the source line of their check.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

namespace zarn_test {

// The 1-based line of the only line of `file` (relative to the checkout) that contains `needle`.
inline int line_of(const std::string& file, const std::string& needle) {
  std::ifstream in(std::string(ZARN_SOURCE_ROOT) + "/" + file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::string text;
  int found = 0;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.find(needle) == std::string::npos) continue;
    if (found != 0) throw std::runtime_error("'" + needle + "' stands twice in " + file);
    found = n;
  }
  if (found == 0) throw std::runtime_error("'" + needle + "' is not in " + file);
  return found;
}

// A death-test pattern that matches exactly `text` and nothing else on standard error.
inline std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

}  // namespace zarn_test
