// A probe kernel run with a trace recorder as the device's observer (warp_trace.h).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "probe.h"
#include "warp_trace.h"

namespace zemu_test {

struct Traced_run {
  Probe_run run;
  std::vector<zemu::timing::Block_trace> traces;
};

inline Traced_run traced(const std::string& body, unsigned threads, std::set<uint64_t> blocks = {0},
                         const std::string& declarations = "", uint64_t buffer_bytes = kBufferBytes) {
  zemu::timing::Trace_recorder recorder;
  recorder.blocks = std::move(blocks);
  zemu::device().config.observer = recorder.observer();
  Traced_run r{run(body, threads, declarations, false, buffer_bytes), {}};
  zemu::device().config.observer = {};
  r.traces = recorder.traces();
  return r;
}

}  // namespace zemu_test
