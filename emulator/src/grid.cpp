// The grid runner: the blocks of a launch on host threads, each with a block runner of its own,
// and their counters, outputs and reports merged into the launch's report.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>

#include "block.h"

namespace zemu {

// The cores this process may run on (taskset and container limits), not all of the machine's.
static int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Heap bytes the process holds.
static size_t held_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Bytes a block runner holds once it has run a block of `entry` with this much dynamic shared
// memory; 0 until measured. Launches run one at a time on a device.
static size_t& runner_bytes_of(const Entry& entry, uint64_t dynamic_shared) {
  static std::map<std::pair<const Entry*, uint64_t>, size_t> measured;
  return measured[{&entry, dynamic_shared}];
}

int cooperative_blocks_per_sm(const Entry& entry, unsigned block_threads, uint64_t dynamic_shared) {
  constexpr uint64_t kSharedPerSm = 228 * 1024, kReservedPerBlock = 1024;
  constexpr unsigned kThreadsPerSm = 2048, kBlocksPerSm = 32;
  const uint64_t shared = entry.static_shared_bytes + dynamic_shared + kReservedPerBlock;
  const uint64_t by_shared = kSharedPerSm / shared;
  const uint64_t by_threads = kThreadsPerSm / std::max(1u, block_threads);
  return static_cast<int>(std::min<uint64_t>({by_shared, by_threads, kBlocksPerSm}));
}

// What the blocks of a launch leave behind, by block: failures, device output, warnings.
struct Block_results {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::string>> errors, outputs, warnings;

  // Block b has run on `runner`, and failed with `failure` unless it is empty.
  void record(uint64_t b, const Block_runner& runner, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure.empty()) errors.emplace_back(b, failure);
    if (!runner.output.empty()) outputs.emplace_back(b, runner.output);
    for (const auto& [kind, w] : runner.warnings) warnings.emplace_back(b, w);
  }
  void error(uint64_t b, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(b, failure);
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return !errors.empty();
  }
};

// Runs block b (x fastest) of the grid on `runner`: the report of its failure, or nothing. The
// host running out of memory is not the block's failure and goes on up.
static std::string run_block(Block_runner& runner, uint64_t b, const unsigned grid[3]) {
  const unsigned bx = static_cast<unsigned>(b % grid[0]), by = static_cast<unsigned>((b / grid[0]) % grid[1]),
                 bz = static_cast<unsigned>(b / (static_cast<uint64_t>(grid[0]) * grid[1]));
  runner.output.clear();
  try {
    runner.run(bx, by, bz);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const Error& e) {
    return e.text;
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A cooperative launch: every block on a host thread of its own from the start, as the blocks of
// a cooperative grid are all resident at once; a block that fails stops the others.
static void run_cooperative(Device& d, const Module& module, const Entry& entry, const unsigned grid[3],
                            const unsigned block[3], uint64_t dynamic_shared, const uint8_t* params, uint64_t blocks,
                            std::vector<std::unique_ptr<Block_runner>>& runners, Block_results& results) {
  Cooperative_grid shared_state;
  void* workspace = allocate(16, "cooperative grid workspace");
  std::memset(workspace, 0, 16);
  mark_defined(workspace, 16);
  shared_state.workspace = reinterpret_cast<uint64_t>(workspace);
  shared_state.live_blocks = static_cast<int>(blocks);
  try {
    for (uint64_t b = 0; b < blocks; ++b) {
      runners.push_back(
          std::make_unique<Block_runner>(d, module, entry, grid, block, dynamic_shared, params, d.config.checks));
      runners.back()->cooperative = &shared_state;
    }
  } catch (const std::bad_alloc&) {
    runners.clear();
    results.error(0, "out of host memory: a cooperative launch holds all " + std::to_string(blocks) +
                         " blocks' state at once");
    release(workspace);
    return;
  }
  auto run_resident = [&](uint64_t b) {
    std::string failure;
    try {
      failure = run_block(*runners[b], b, grid);
    } catch (const std::bad_alloc& e) {
      failure = e.what();
    }
    shared_state.live_blocks.fetch_sub(1);
    if (!failure.empty()) shared_state.failed = true;
    results.record(b, *runners[b], failure == kStoppedByAnotherBlock ? std::string() : failure);
  };
  std::vector<std::thread> pool;
  try {
    for (uint64_t b = 1; b < blocks; ++b) pool.emplace_back(run_resident, b);
  } catch (const std::system_error&) {
    // Blocks without a thread could never reach the grid barrier: stop the started ones.
    shared_state.failed = true;
    results.error(0, "the host has no thread for every block of a cooperative launch of " + std::to_string(blocks) +
                         " blocks");
  }
  if (!shared_state.failed) run_resident(0);
  for (auto& t : pool) t.join();
  release(workspace);
}

Launch_report run_grid(Device& d, const Module& module, const Entry& entry, const unsigned grid[3],
                       const unsigned block[3], uint64_t dynamic_shared, const void* params, bool cooperative) {
  Launch_report report;
  report.kernel = entry.name;
  std::copy(grid, grid + 3, report.grid);
  std::copy(block, block + 3, report.block);
  report.dynamic_shared = dynamic_shared;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t blocks = static_cast<uint64_t>(grid[0]) * grid[1] * grid[2];
  // No more host threads than the launch has blocks or the process has cores: each holds a block's
  // whole state.
  const int cores = usable_cores();
  const int asked = d.config.worker_threads > 0 ? std::min(d.config.worker_threads, cores) : cores;
  const int workers = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(asked, blocks)));
  std::atomic<uint64_t> next{0};
  Block_results results;
  std::map<std::string, std::pair<uint64_t, uint64_t>> traffic;
  std::map<const Allocation*, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> touched;
  const uint8_t* param_bytes = static_cast<const uint8_t*>(params);
  const unsigned block_threads = block[0] * block[1] * block[2];
  auto out_of_memory = [&](size_t threads) {
    report.out_of_host_memory = true;
    results.error(0, "out of host memory: the emulator holds a block's state (" + std::to_string(block_threads) +
                               " threads, " + std::to_string(dynamic_shared) + " bytes of dynamic shared memory, " +
                               std::to_string(runner_bytes_of(entry, dynamic_shared)) + " bytes in all) on each of " +
                               std::to_string(threads) + " host threads");
  };
  // Runs blocks on `runner` until none are left (or `limit` of them have run, when positive).
  auto run_blocks = [&](Block_runner& runner, uint64_t limit) {
    for (uint64_t done = 0; limit == 0 || done < limit; ++done) {
      const uint64_t b = next.fetch_add(1);
      if (b >= blocks || results.failed()) break;
      const std::string failure = run_block(runner, b, grid);
      results.record(b, runner, failure);
    }
  };
  // A block the host cannot hold memory for fails the launch with a report, as a fault would.
  std::vector<std::unique_ptr<Block_runner>> runners;
  if (cooperative) {
    run_cooperative(d, module, entry, grid, block, dynamic_shared, param_bytes, blocks, runners, results);
  } else {
    auto work = [&](Block_runner& runner, uint64_t limit) {
      try {
        run_blocks(runner, limit);
      } catch (const std::bad_alloc&) {
        out_of_memory(runners.size());
      }
    };
    auto new_runner = [&] {
      return std::make_unique<Block_runner>(d, module, entry, grid, block, dynamic_shared, param_bytes,
                                            d.config.checks);
    };
    // The first runner runs a block alone the first time this kernel runs, which tells what a runner
    // holds. The other threads start only where the host has room for their runners to grow as much,
    // and for their stacks and thread-local data: a thread that cannot get its thread-local data
    // aborts the process instead of failing.
    try {
      const size_t before = held_bytes();
      runners.push_back(new_runner());
      if (runner_bytes_of(entry, dynamic_shared) == 0) {
        work(*runners[0], 1);
        runner_bytes_of(entry, dynamic_shared) = std::max<size_t>(1, held_bytes() - std::min(before, held_bytes()));
      }
    } catch (const std::bad_alloc&) {
      out_of_memory(1);
    }
    // A thread's stack (8 MiB) and guard, the malloc arena glibc reserves for it (64 MiB on 64-bit
    // hosts) and its thread-local data.
    constexpr size_t kThreadBytes = size_t(80) << 20;
    auto room_for_threads = [&](size_t threads) {
      // A quarter more than they hold, for what the allocator keeps beside it; mapped and unmapped
      // untouched, as the allocator would map it.
      const size_t bytes = threads * (kThreadBytes + runner_bytes_of(entry, dynamic_shared) * 5 / 4);
      void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (room == MAP_FAILED) return false;
      munmap(room, bytes);
      return true;
    };
    size_t threads = runners.empty() ? 0 : static_cast<size_t>(workers);
    while (threads > 1 && !room_for_threads(threads - 1)) --threads;
    try {
      while (runners.size() < threads) runners.push_back(new_runner());
    } catch (const std::bad_alloc&) {
    }
    std::vector<std::thread> pool;
    try {
      for (size_t w = 1; w < runners.size(); ++w) pool.emplace_back(work, std::ref(*runners[w]), 0);
    } catch (const std::system_error&) {
      // The host has no more threads to give: the ones started, and this one, run the blocks.
    }
    if (!runners.empty()) work(*runners[0], 0);
    for (auto& t : pool) t.join();
  }
  auto merge_bits = [](std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] |= from[i];
  };
  for (const auto& runner : runners) {
    report.counters.add(runner->counters);
    for (auto& [a, rw] : runner->touched) {
      merge_bits(touched[a].first, rw.first);
      merge_bits(touched[a].second, rw.second);
    }
    for (auto& [a, rw] : runner->traffic) {
      auto& t = traffic[a->name.empty() ? "unnamed" : a->name];
      t.first += rw.first;
      t.second += rw.second;
    }
  }
  for (auto* by_block : {&results.errors, &results.outputs, &results.warnings})
    std::sort(by_block->begin(), by_block->end());
  for (auto& [b, e] : results.errors) report.errors.push_back(e);
  for (auto& [b, o] : results.outputs) report.device_output += o;
  for (auto& [b, w] : results.warnings) report.warnings.push_back(w);
  auto count_bits = [](const std::vector<uint64_t>& bits) {
    uint64_t n = 0;
    for (uint64_t w : bits) n += static_cast<uint64_t>(__builtin_popcountll(w));
    return n;
  };
  for (auto& [a, rw] : touched) {
    const std::string name = a->name.empty() ? "unnamed" : a->name;
    if (const uint64_t n = count_bits(rw.first)) report.counters.unique_bytes_read[name] += n;
    if (const uint64_t n = count_bits(rw.second)) report.counters.unique_bytes_written[name] += n;
  }
  for (auto& [name, rw] : traffic) {
    if (rw.first) report.counters.bytes_read[name] += rw.first;
    if (rw.second) report.counters.bytes_written[name] += rw.second;
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace zemu
