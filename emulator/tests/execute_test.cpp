// The thread loop: the execution observer sees every issued instruction, in each thread's order,
// with the address of its memory operand and whether its guard turned it off.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

struct Issued {
  uint32_t thread;
  int line;
  bool guarded_off, has_address;
  zemu::Space space;
  uint64_t address;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Issued> issued;
  static void record(void* self, const zemu::Issued_instruction& i) {
    auto& r = *static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.issued.push_back({i.thread, i.instr->line, i.guarded_off, i.memory[0].present, i.memory[0].space, i.memory[0].address});
  }
};

TEST(EmulatorObserver, SeesEveryIssuedInstructionWithItsAddress) {
  Recorder recorder;
  zemu::device().config.observer = {&Recorder::record, &recorder};
  // Thread t stores its index to buffer[t] and, guarded by t == 0, to the tile's first word.
  const Probe_run r = run(store_per_thread("%r1") + "setp.eq.u32 %p1, %r1, 0;\n@%p1 st.shared.u32 [%r2+8], %r1;\n",
                          32);
  zemu::device().config.observer = {};
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  EXPECT_EQ(recorder.issued.size(), r.report.counters.instructions);
  std::vector<int> per_thread(32, 0);
  for (const Issued& i : recorder.issued) ++per_thread[i.thread];
  for (int n : per_thread) EXPECT_EQ(n, per_thread[0]);
  int global_stores = 0, shared_stores = 0, skipped = 0;
  for (const Issued& i : recorder.issued) {
    if (i.guarded_off) {
      ++skipped;
      EXPECT_FALSE(i.has_address);
      continue;
    }
    if (i.has_address && i.space == zemu::Space::Global) {
      ++global_stores;
      EXPECT_EQ(i.address % 4, 0u);
    }
    if (i.has_address && i.space == zemu::Space::Shared) {
      ++shared_stores;
      EXPECT_EQ(i.thread, 0u);
      EXPECT_EQ(i.address % 1024, 8u);  // the tile starts on a 1 KiB boundary
    }
  }
  EXPECT_EQ(global_stores, 32);
  EXPECT_EQ(shared_stores, 1);
  EXPECT_EQ(skipped, 31);
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(stored_word(r, t), t);
}

}  // namespace
