// The grid runner: the blocks of a launch on host threads, each with a block runner of its own,
// and their counters, outputs and reports merged into the launch's report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

#include "block.h"

namespace zemu {

// The cores this process may run on (taskset and container limits), not all of the machine's.
static int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Workers claim block numbers from an atomic counter, run each in their own Block_runner and merge
// their results under one mutex. Errors and output are tagged with the block number and sorted, so
// their order does not depend on scheduling.
Launch_report run_grid(Device& d, const Module& module, const Entry& entry, const unsigned grid[3],
                       const unsigned block[3], uint64_t dynamic_shared, const void* params) {
  Launch_report report;
  report.kernel = entry.name;
  std::copy(grid, grid + 3, report.grid);
  std::copy(block, block + 3, report.block);
  report.dynamic_shared = dynamic_shared;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t blocks = static_cast<uint64_t>(grid[0]) * grid[1] * grid[2];
  int workers = d.config.worker_threads > 0 ? d.config.worker_threads : usable_cores();
  // No more workers than blocks, but at least one, since the calling thread works too.
  workers = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(workers, blocks)));
  std::atomic<uint64_t> next{0};
  std::mutex merge;
  std::vector<std::pair<uint64_t, std::string>> errors;
  std::vector<std::pair<uint64_t, std::string>> outputs;
  std::map<std::string, std::pair<uint64_t, uint64_t>> traffic;
  std::map<const Allocation*, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> touched;
  const uint8_t* param_bytes = static_cast<const uint8_t*>(params);
  auto work = [&] {
    // One runner serves all the blocks its worker claims; counters, touched and traffic build up
    // in it until the merge at the end.
    Block_runner runner(d, module, entry, grid, block, dynamic_shared, param_bytes, d.config.checks);
    for (;;) {
      const uint64_t b = next.fetch_add(1);
      if (b >= blocks) break;
      {
        std::lock_guard<std::mutex> lock(merge);
        // After an error no new blocks start, but those already running finish, so a report can
        // hold several errors.
        if (!errors.empty()) break;
      }
      // x varies fastest: in a 4 x 3 x 2 grid, block 17 is (1, 1, 1), as 1 + 4 + 12 = 17.
      const unsigned bx = static_cast<unsigned>(b % grid[0]), by = static_cast<unsigned>((b / grid[0]) % grid[1]),
                     bz = static_cast<unsigned>(b / (static_cast<uint64_t>(grid[0]) * grid[1]));
      // The runner is reused, so text left from the previous block would be reported again.
      runner.output.clear();
      // An exception leaving a std::thread would terminate the process, so failures become report
      // entries.
      try {
        runner.run(bx, by, bz);
      } catch (const Error& e) {
        std::lock_guard<std::mutex> lock(merge);
        errors.emplace_back(b, e.text);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(merge);
        errors.emplace_back(b, e.what());
      }
      if (!runner.output.empty()) {
        std::lock_guard<std::mutex> lock(merge);
        outputs.emplace_back(b, runner.output);
      }
    }
    std::lock_guard<std::mutex> lock(merge);
    report.counters.add(runner.counters);
    // Bitmaps are joined by OR, so a byte touched by several blocks counts once; the shorter one
    // is grown first.
    auto merge_bits = [](std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
      if (into.size() < from.size()) into.resize(from.size(), 0);
      for (size_t i = 0; i < from.size(); ++i) into[i] |= from[i];
    };
    for (auto& [a, rw] : runner.touched) {
      merge_bits(touched[a].first, rw.first);
      merge_bits(touched[a].second, rw.second);
    }
    for (auto& [a, rw] : runner.traffic) {
      // Traffic is keyed by name and adds up over allocations that share one, while touched is
      // keyed by allocation, so that their bitmaps do not overlap.
      auto& t = traffic[a->name.empty() ? "unnamed" : a->name];
      t.first += rw.first;
      t.second += rw.second;
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // After the joins the shared containers can be read without the lock.
  for (auto& t : pool) t.join();
  std::sort(errors.begin(), errors.end());
  std::sort(outputs.begin(), outputs.end());
  for (auto& [b, e] : errors) report.errors.push_back(e);
  for (auto& [b, o] : outputs) report.device_output += o;
  auto count_bits = [](const std::vector<uint64_t>& bits) {
    uint64_t n = 0;
    for (uint64_t w : bits) n += static_cast<uint64_t>(__builtin_popcountll(w));
    return n;
  };
  for (auto& [a, rw] : touched) {
    const std::string name = a->name.empty() ? "unnamed" : a->name;
    // Zero counts make no entry, which keeps untouched allocations out of the summary.
    if (const uint64_t n = count_bits(rw.first)) report.counters.unique_bytes_read[name] += n;
    if (const uint64_t n = count_bits(rw.second)) report.counters.unique_bytes_written[name] += n;
  }
  for (auto& [name, rw] : traffic) {
    if (rw.first) report.counters.bytes_read[name] += rw.first;
    if (rw.second) report.counters.bytes_written[name] += rw.second;
  }
  // Host time for the whole launch, merging included, not an estimate of device time.
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace zemu
