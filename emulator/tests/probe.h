// The harness of the emulator's tests: a PTX kernel "probe" around a body of instructions, run on
// the emulated device with two global buffers, and the table form of a check test (a faulty kernel
// that must trip the check and its mended twin that must trip nothing).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"

namespace zemu_test {

struct Params {
  uint64_t buffer;  // a global allocation of kBufferBytes, unless a test asks for more
  uint64_t other;   // a second one
};
constexpr uint64_t kBufferBytes = 256;

inline std::string kernel(const std::string& body, const std::string& declarations = "") {
  return R"(.version 9.0
.target sm_90a
.address_size 64
.visible .entry probe(
	.param .align 8 .b8 probe_param_0[16]
)
{
	.reg .pred 	%p<8>;
	.reg .b16 	%rs<8>;
	.reg .b32 	%r<64>;
	.reg .b64 	%rd<32>;
	.reg .f32 	%f<64>;
	.shared .align 1024 .b8 tile[4096];
)" + declarations + R"(
	ld.param.u64 	%rd1, [probe_param_0];
	ld.param.u64 	%rd2, [probe_param_0+8];
	mov.u32 	%r1, %tid.x;
	mov.u32 	%r2, tile;
)" + body + R"(
	ret;
}
)";
}

// Stores register `reg` of every thread to the thread's word of the buffer (stored_word).
inline std::string store_per_thread(const std::string& reg) {
  return "mul.wide.u32 %rd20, %r1, 4;\nadd.s64 %rd21, %rd1, %rd20;\nst.global.u32 [%rd21], " + reg + ";\n";
}

struct Probe_run {
  zemu::Launch_report report;
  std::vector<uint8_t> buffer;
};

inline Probe_run run(const std::string& body, unsigned threads, const std::string& declarations = "", bool free_first = false,
                     uint64_t buffer_bytes = kBufferBytes) {
  zemu::Module module;
  zemu::parse_ptx(kernel(body, declarations), "probe.ptx", module);
  void* buffer = zemu::allocate(buffer_bytes, "buffer");
  void* other = zemu::allocate(kBufferBytes, "other");
  std::memset(buffer, 0, buffer_bytes);
  zemu::mark_defined(buffer, buffer_bytes);
  Params params{reinterpret_cast<uint64_t>(buffer), reinterpret_cast<uint64_t>(other)};
  if (free_first) zemu::release(buffer);
  const unsigned grid[3] = {1, 1, 1}, block[3] = {threads, 1, 1};
  Probe_run r;
  r.report = zemu::run_grid(zemu::device(), module, module.entries.at(0), grid, block, 0, &params);
  if (!free_first) {
    r.buffer.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + kBufferBytes);
    zemu::release(buffer);
  }
  zemu::release(other);
  return r;
}

// The i-th 32-bit word the kernel stored to `buffer`.
inline uint32_t stored_word(const Probe_run& r, int i) {
  uint32_t v;
  std::memcpy(&v, &r.buffer[4 * i], 4);
  return v;
}

struct Check_case {
  const char* name;
  unsigned threads;
  const char* faulty;   // must trip the check
  const char* sound;    // the same kernel mended: must trip nothing
  const char* message;  // what the report says
  const char* declarations = "";
};

inline void PrintTo(const Check_case& c, std::ostream* os) { *os << c.name; }

// Instantiates the check test over a table of cases under the fixture name `fixture`.
#define ZEMU_CHECK_SUITE(fixture, cases)                                                               \
  class fixture : public ::testing::TestWithParam<::zemu_test::Check_case> {};                          \
  TEST_P(fixture, TripsOnTheFaultAndNotOnItsMend) { ::zemu_test::expect_check(GetParam()); }            \
  INSTANTIATE_TEST_SUITE_P(Emulator, fixture, ::testing::ValuesIn(cases),                              \
                           [](const ::testing::TestParamInfo<::zemu_test::Check_case>& info) {         \
                             return std::string(info.param.name);                                      \
                           })

inline void expect_check(const Check_case& c) {
  const Probe_run bad = run(c.faulty, c.threads, c.declarations);
  ASSERT_FALSE(bad.report.errors.empty()) << "the fault went unnoticed";
  const std::string& e = bad.report.errors[0];
  EXPECT_NE(e.find(c.message), std::string::npos) << e;
  EXPECT_NE(e.find("kernel probe, block (0,0,0)"), std::string::npos) << e;
  EXPECT_NE(e.find("PTX line "), std::string::npos) << e;
  const Probe_run good = run(c.sound, c.threads, c.declarations);
  EXPECT_TRUE(good.report.errors.empty()) << good.report.errors.at(0);
}

}  // namespace zemu_test
