// Counters: shared-memory requests and their bank conflicts per warp request, and the launch
// report's text.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "block.h"

namespace zemu {

// Called per thread, this gathers the lanes of a warp into one request: the n-th time each lane
// reaches a site, it lands under the same key. Thread 37 is lane 5 of warp 1. The key holds the
// warp from bit 48, the site from bit 28 and n below, so n must stay under 2^28 for keys to stay
// distinct.
void Block_runner::bank_record(Thread& t, const Instr& in, uint64_t offset, int bytes) {
  if (in.shared_site < 0) return;
  const uint32_t n = t.site_counts[in.shared_site]++;
  const uint32_t warp = t.tid / 32;
  const uint64_t key = (static_cast<uint64_t>(warp) << 48) | (static_cast<uint64_t>(in.shared_site) << 28) | n;
  Bank_request& r = bank_requests[key];
  // The first lane to arrive sets line, width and the cleared lane flags; the others only add
  // their address.
  if (r.lanes == 0) {
    r.line = in.line;
    r.bytes = bytes;
    std::fill(std::begin(r.used), std::end(r.used), false);
  }
  r.address[t.tid % 32] = static_cast<uint32_t>(offset);
  r.used[t.tid % 32] = true;
  // A full warp is counted at once and its entry dropped. Counting comes first because r refers
  // into the map. A request that fewer than 32 lanes reach stays in bank_requests.
  if (++r.lanes == 32) {
    count_bank_request(r);
    bank_requests.erase(key);
  }
}

// Up to 4 bytes, all 32 lanes share one phase; wider accesses are cut into phases of 128 bytes, so
// 16-byte ones take 8 lanes each in four phases. A width above 4 must divide 128 for the phases to
// cover the lanes exactly.
Shared_cost shared_cost(const Bank_request& r) {
  const int lanes_per_phase = r.bytes <= 4 ? 32 : 128 / r.bytes;
  uint64_t wavefronts = 0, phases = 0;
  for (int first = 0; first < 32; first += lanes_per_phase) {
    std::vector<uint32_t> words[32];
    bool any = false;
    for (int l = first; l < first + lanes_per_phase; ++l) {
      if (!r.used[l]) continue;
      any = true;
      // Covers each word the access touches, including a partly touched last one: 4 bytes at
      // address 6 give words 1 and 2. A width of 0 counts as one byte.
      for (uint32_t w = r.address[l] / 4; w < (r.address[l] + std::max(r.bytes, 1) + 3) / 4; ++w) {
        auto& bank = words[w % 32];
        // Lanes that share a word cost one wavefront together, while addresses 0 and 128 are words
        // 0 and 32, both in bank 0, and cost two.
        if (std::find(bank.begin(), bank.end(), w) == bank.end()) bank.push_back(w);
      }
    }
    // Idle phases cost nothing, and a phase with a lane has at least one word, so wavefronts are
    // never fewer than phases.
    if (!any) continue;
    ++phases;
    size_t busiest = 0;
    for (auto& b : words) busiest = std::max(busiest, b.size());
    wavefronts += busiest;
  }
  return {wavefronts, phases};
}

// Packs the eight rows into lanes 0 to 7, which shared_cost serves as a single phase at 16 bytes.
// matrix must be 0 to 3 to stay within the 32 lanes.
Bank_request matrix_rows(const Bank_request& lanes, int matrix) {
  Bank_request rows;
  rows.line = lanes.line;
  rows.bytes = 16;
  std::fill(std::begin(rows.used), std::end(rows.used), false);
  for (int row = 0; row < 8; ++row) {
    rows.used[row] = lanes.used[8 * matrix + row];
    rows.address[row] = lanes.address[8 * matrix + row];
    rows.lanes += rows.used[row];
  }
  return rows;
}

// For 32 lanes reading 4 bytes at a stride of 128, each word falls in bank 0: 32 wavefronts, 1
// phase, 31 extra. Lines without conflicts get no map entry, which lets summary use the map's size
// as the number of conflicting lines.
void Block_runner::count_bank_request(const Bank_request& r) {
  const auto [wavefronts, phases] = shared_cost(r);
  counters.shared_requests += 1;
  counters.shared_wavefronts += wavefronts;
  counters.shared_extra_wavefronts += wavefronts - phases;
  if (wavefronts > phases) counters.extra_wavefronts_by_line[r.line] += wavefronts - phases;
}

std::string demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  const std::string result = status == 0 && text ? text : name;
  // The demangler returns a malloc'ed buffer, so it is freed here once result holds a copy.
  std::free(text);
  return result;
}

// Unique bytes are plainly summed, so a byte present in both operands would count twice; run_grid
// therefore fills those maps from merged bitmaps after the workers' counters are added.
void Counters::add(const Counters& o) {
  instructions += o.instructions;
  shared_requests += o.shared_requests;
  shared_wavefronts += o.shared_wavefronts;
  shared_extra_wavefronts += o.shared_extra_wavefronts;
  barrier_waits += o.barrier_waits;
  mma_multiply_adds += o.mma_multiply_adds;
  for (auto& [k, v] : o.wgmma_by_shape) wgmma_by_shape[k] += v;
  for (auto& [k, v] : o.bytes_read) bytes_read[k] += v;
  for (auto& [k, v] : o.bytes_written) bytes_written[k] += v;
  for (auto& [k, v] : o.unique_bytes_read) unique_bytes_read[k] += v;
  for (auto& [k, v] : o.unique_bytes_written) unique_bytes_written[k] += v;
  for (auto& [k, v] : o.extra_wavefronts_by_line) extra_wavefronts_by_line[k] += v;
}

std::string Launch_report::summary() const {
  std::ostringstream s;
  s << demangled(kernel) << " grid (" << grid[0] << "," << grid[1] << "," << grid[2] << ") block (" << block[0] << "," << block[1]
    << "," << block[2] << "), " << dynamic_shared << " B dynamic shared, " << seconds << " s\n";
  s << "  instructions " << counters.instructions << ", multiply-adds " << counters.mma_multiply_adds
    << ", barrier waits " << counters.barrier_waits << "\n";
  s << "  shared requests " << counters.shared_requests << ", wavefronts " << counters.shared_wavefronts
    << ", extra (bank conflicts) " << counters.shared_extra_wavefronts << "\n";
  for (auto& [k, v] : counters.wgmma_by_shape) s << "  wgmma " << k << ": " << v << "\n";
  // Requested bytes count a byte as often as it is read; unique ones once per launch.
  auto unique = [](const std::map<std::string, uint64_t>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  for (auto& [k, v] : counters.bytes_read)
    s << "  read " << k << ": " << v << " B (" << unique(counters.unique_bytes_read, k) << " B unique)\n";
  for (auto& [k, v] : counters.bytes_written)
    s << "  written " << k << ": " << v << " B (" << unique(counters.unique_bytes_written, k) << " B unique)\n";
  if (!counters.extra_wavefronts_by_line.empty()) {
    // Ties go to the lowest line, as the map is ordered and max_element keeps the first maximum.
    auto worst = std::max_element(counters.extra_wavefronts_by_line.begin(), counters.extra_wavefronts_by_line.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    s << "  bank conflicts at " << counters.extra_wavefronts_by_line.size() << " PTX lines, most at line "
      << worst->first << " (" << worst->second << " extra wavefronts)\n";
  }
  for (const std::string& e : errors) s << "  error: " << e << "\n";
  return s.str();
}

}  // namespace zemu
