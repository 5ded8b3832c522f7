// The cycle model for the emulator's front end: record a block of the launches that follow, and
// replay a recorded one on the SM model. Used through ctypes by zarn_emulator.model_block.
#include "timing_front.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "sm_model.h"
#include "warp_trace.h"

namespace {

// The pointer is null until a block is asked for and again once recording stops, and
// zemu_model_block reads null as nothing recorded.
std::unique_ptr<zemu::timing::Trace_recorder>& recorder() {
  static std::unique_ptr<zemu::timing::Trace_recorder> r;
  return r;
}

// The SM's constants that zemu_set_model_constant has changed for the replays that follow.
zemu::timing::Sm_constants& set_constants() {
  static zemu::timing::Sm_constants c;
  return c;
}

}  // namespace

extern "C" {

// Every call, a stopping one included, discards the earlier recording, so replays have to come
// before the next call. The observer carries the recorder's plain address, so it is cleared
// whenever the recorder is destroyed, and no launch may be running meanwhile.
void zemu_trace_block(long long linear_block) {
  recorder().reset();
  zemu::device().config.observer = {};
  if (linear_block < 0) return;
  recorder() = std::make_unique<zemu::timing::Trace_recorder>();
  recorder()->blocks = {static_cast<uint64_t>(linear_block)};
  zemu::device().config.observer = recorder()->observer();
}

int zemu_model_block(int launch, double hbm_bytes_per_clock, double tensor_data_efficiency, const char* trace_path,
                     zemu_block_timing* out) {
  if (!recorder()) return 1;
  // Asking for the traces also closes the blocks still open. The first trace with the launch
  // number is used; a negative number becomes a huge size_t and matches none.
  for (const zemu::timing::Block_trace& t : recorder()->traces()) {
    if (t.launch != static_cast<size_t>(launch)) continue;
    // A copy, so the two overrides below last for this replay only, while values from
    // zemu_set_model_constant stay in force.
    zemu::timing::Sm_constants constants = set_constants();
    if (hbm_bytes_per_clock > 0) constants.hbm_bytes_per_clock = hbm_bytes_per_clock;
    if (tensor_data_efficiency > 0) constants.tensor_data_efficiency = tensor_data_efficiency;
    const zemu::timing::Sm_timing timing = zemu::timing::replay(t, constants, trace_path != nullptr);
    if (trace_path) std::ofstream(trace_path) << zemu::timing::chrome_trace(timing, constants.clock_ghz);
    *out = {static_cast<double>(timing.cycles), timing.busy_clocks("issue"), timing.busy_clocks("tensor"),
            timing.busy_clocks("shared"), timing.busy_clocks("hbm"), timing.busy_clocks("mufu")};
    return 0;
  }
  return 1;
}

int zemu_set_model_constant(const char* name, double value) {
  zemu::timing::Sm_constants& c = set_constants();
  if (std::strcmp(name, "conversion_interval")) return 1;
  // 0 and 2.5 are both refused, the latter because its floor is 2. NaN is refused too, since it
  // differs even from itself.
  if (value < 1 || value != std::floor(value)) return 2;
  c.conversion_interval = static_cast<int>(value);
  return 0;
}

void zemu_reset_model_constants() { set_constants() = {}; }

double zemu_chip_constant(const char* name) {
  if (!std::strcmp(name, "clock_ghz")) return zemu::timing::kClockGhz;
  if (!std::strcmp(name, "hbm_bytes_per_second")) return zemu::timing::kHbmBytesPerSecond;
  if (!std::strcmp(name, "l2_bytes_per_clock")) return zemu::timing::kL2BytesPerClock;
  if (!std::strcmp(name, "multiprocessors")) return zemu::kDefaultMultiprocessors;
  if (!std::strcmp(name, "random_data_tensor_efficiency")) return zemu::timing::kRandomDataTensorEfficiency;
  if (!std::strcmp(name, "l2_chip_bytes_per_clock_low")) return zemu::timing::kL2ChipBytesPerClockLow;
  if (!std::strcmp(name, "l2_chip_bytes_per_clock_high")) return zemu::timing::kL2ChipBytesPerClockHigh;
  // NaN equals nothing, itself included, so a caller has to test for it with isnan.
  return std::nan("");
}

}  // extern "C"
