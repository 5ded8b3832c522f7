#include "sm_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zemu::timing {

namespace {

struct Warp_state {
  size_t next = 0;
  double time = 0;        // when it can issue its next instruction
  bool blocked = false;   // at a barrier or a warpgroup collective
  int collectives = 0;    // warpgroup collectives reached so far
  std::vector<double> ready;  // per register slot: when its value is ready
  // The latest landing clock among copies not yet committed, not a count of them; zero when there
  // are none.
  double uncommitted_copies = 0;
  std::vector<double> copy_groups;  // completion of each committed cp.async group
};

struct Collective {
  int arrived = 0;
  double time = 0;
};

struct Warpgroup_state {
  std::map<int, Collective> collectives;  // by the index of the collective in each warp's stream
  double uncommitted_done = 0;
  std::vector<double> groups;  // completion of each committed wgmma group
};

struct Barrier {
  int threads = 0;
  double time = 0;
  std::vector<int> waiting;
};

// An mbarrier object's phases, by the phase numbers the trace carries: arrivals so far and when
// the last came, when the phase completed, and the warps waiting for it.
struct Mbarrier_phases {
  uint32_t expected = 0;
  std::map<int64_t, uint32_t> arrived;
  std::map<int64_t, double> last_arrival;
  std::map<int64_t, double> completed;
  std::map<int64_t, std::vector<int>> waiting;
};

struct Replay {
  const Block_trace& trace;
  const Sm_constants& c;
  std::vector<Warp_state> warps;
  std::vector<Warpgroup_state> warpgroups;
  std::map<int, Barrier> barriers;
  std::map<uint32_t, Mbarrier_phases> mbarriers;  // by shared address
  std::vector<double> issue_free, mufu_free, conversion_free;
  double tensor_free = 0, shared_free = 0, hbm_free = 0, l2_free = 0;
  // Outstanding global requests: (completion, lines), and their lines.
  std::multimap<double, double> in_flight;
  double lines_outstanding = 0;
  // The lines this block loaded (L1) or accessed in any way (L2), and when each is there: a hit on
  // it is back (L1) or starts (L2) no earlier.
  std::map<uint64_t, double> l1_arrival, l2_arrival;
  Sm_timing timing;
  std::vector<double> issue_busy;
  bool timeline;

  Replay(const Block_trace& t, const Sm_constants& k, bool spans) : trace(t), c(k), timeline(spans) {
    int slots = 0;
    for (const auto& warp : t.warps)
      for (const Warp_instruction& w : warp)
        for (const auto* list : {&w.sources, &w.destinations})
          for (int32_t s : *list) slots = std::max(slots, s + 1);
    warps.resize(t.warps.size());
    for (Warp_state& w : warps) w.ready.assign(slots, 0.0);
    warpgroups.resize((t.warps.size() + 3) / 4);
    issue_free.assign(c.schedulers, 0.0);
    mufu_free.assign(c.schedulers, 0.0);
    conversion_free.assign(c.schedulers, 0.0);
    issue_busy.assign(c.schedulers, 0.0);
  }

  double operands_ready(const Warp_state& s, const Warp_instruction& w) const {
    double t = s.time;
    for (int32_t slot : w.sources) {
      // A wgmma accumulating into registers that an earlier one writes queues behind it in the
      // tensor pipe rather than waiting for its completion.
      if (w.kind == Instruction_class::WgmmaMma &&
          std::find(w.destinations.begin(), w.destinations.end(), slot) != w.destinations.end())
        continue;
      t = std::max(t, s.ready[slot]);
    }
    return t;
  }

  void set_ready(Warp_state& s, const Warp_instruction& w, double t) {
    for (int32_t slot : w.destinations) s.ready[slot] = t;
  }

  // The clock at which warp `index` issues: its scheduler takes one instruction per clock.
  double issue(int index, double ready) {
    // With 4 schedulers, warps 1 and 5 share scheduler 1; if both are ready at clock 10, the first
    // one stepped issues at 10 and the other at 11.
    const int scheduler = index % c.schedulers;
    const double t = std::max(ready, issue_free[scheduler]);
    issue_free[scheduler] = t + 1;
    issue_busy[scheduler] += 1;
    return t;
  }

  // The clock at which warp `index`'s instruction issued at t starts on its scheduler's unit whose
  // next free clocks are `pipe`, which takes one every `interval` clocks.
  double on_scheduler_pipe(std::vector<double>& pipe, int index, double t, int interval) {
    double& free = pipe[index % c.schedulers];
    const double start = std::max(t, free);
    free = start + interval;
    return start;
  }

  void span(const std::string& track, const std::string& name, double start, double duration) {
    if (timeline && duration > 0) timing.timeline.push_back({track, name, start, duration});
  }

  // The clock at which a request of `lines` 128-byte lines issued at t is accepted: once the SM's
  // outstanding lines leave room.
  double admitted(double t, double lines) {
    auto retire = [&](double until) {
      while (!in_flight.empty() && in_flight.begin()->first <= until) {
        lines_outstanding -= in_flight.begin()->second;
        in_flight.erase(in_flight.begin());
      }
    };
    retire(t);
    // The emptiness test lets a request larger than the whole limit through once nothing is
    // outstanding, instead of looping forever. With a limit of 256 and 250 lines out, a request
    // for 10 moves t to the next completion.
    while (!in_flight.empty() && lines_outstanding + lines > c.lines_in_flight) {
      t = std::max(t, in_flight.begin()->first);
      retire(t);
    }
    return t;
  }

  // `lines` through a bandwidth whose next free clock is `free`, back `latency` later.
  double transfer(double t, double lines, double& free, double bytes_per_clock, int latency, const char* track) {
    const double start = std::max(t, free);
    // Four lines at 12.5 bytes per clock hold the resource for 512 / 12.5 = 40.96 clocks. The
    // latency is added only to the returned time, so the next request can start while this one is
    // still on its way.
    free = start + 128.0 * lines / bytes_per_clock;
    timing.busy[track] += 128.0 * lines / bytes_per_clock;
    span(track, "transfer", start, free - start);
    return free + latency;
  }

  // A global access: lines seen before hit L1 (loads; cp.async bypasses it) or L2, the rest go to
  // HBM. Every access leaves its lines in L2 once HBM has sent them, and a load in L1 once they are
  // back: a hit on a line still on its way waits for it. Returns (accepted, data back).
  std::pair<double, double> global(double t, const Warp_instruction& w) {
    const bool load = w.kind == Instruction_class::GlobalLoad;
    const bool prefetch = w.kind == Instruction_class::GlobalPrefetch;
    double misses = 0, l2_hits = 0, back = t + 1, l1_landed = 0, l2_landed = 0;
    bool l1_hit = false;
    for (const auto& line : w.global_lines) {
      const auto in_l1 = l1_arrival.find(line.first);
      const auto in_l2 = l2_arrival.find(line.first);
      if (load && in_l1 != l1_arrival.end()) {
        l1_hit = true;
        l1_landed = std::max(l1_landed, in_l1->second);
      } else if (in_l2 != l2_arrival.end()) {
        ++l2_hits;
        l2_landed = std::max(l2_landed, in_l2->second);
      } else {
        ++misses;
      }
    }
    if (l1_hit) back = std::max({back, t + c.l1_latency, l1_landed});
    if (prefetch) {  // only the lines not in L2 yet move
      l2_hits = 0;
      back = t + 1;
    }
    if (misses + l2_hits == 0) return {t, back};
    const double accepted = admitted(t, misses + l2_hits);
    if (l2_hits) {
      back = std::max(back, transfer(std::max(accepted, l2_landed), l2_hits, l2_free, c.l2_bytes_per_clock,
                                     c.l2_latency, "l2"));
    }
    if (misses) back = std::max(back, transfer(accepted, misses, hbm_free, c.hbm_bytes_per_clock, c.hbm_latency, "hbm"));
    for (const auto& line : w.global_lines) {
      l2_arrival.emplace(line.first, back - c.l2_latency);
      if (load) l1_arrival.emplace(line.first, back);
    }
    in_flight.emplace(back, misses + l2_hits);
    lines_outstanding += misses + l2_hits;
    return {accepted, back};
  }

  // `count` arrivals at `time` in `phase` of m (0: an arrive that only holds the phase until then);
  // the last expected one completes it and releases its waiters.
  void arrive(Mbarrier_phases& m, int64_t phase, uint32_t count, double time) {
    m.arrived[phase] += count;
    m.last_arrival[phase] = std::max(m.last_arrival[phase], time);
    if (m.expected == 0 || m.arrived[phase] < m.expected || m.completed.count(phase)) return;
    const double done = m.last_arrival[phase];
    m.completed[phase] = done;
    for (int waiter : m.waiting[phase]) warps[waiter].blocked = false, warps[waiter].time = done + c.mbarrier_latency;
    m.waiting.erase(phase);
  }

  double shared(double t, double clocks) {
    const double start = std::max(t, shared_free);
    shared_free = start + clocks;
    timing.busy["shared"] += clocks;
    span("shared", "port", start, clocks);
    return shared_free;
  }

  void step(int index) {
    Warp_state& s = warps[index];
    const Warp_instruction& w = trace.warps[index][s.next];
    ++timing.instructions;
    const double t = issue(index, operands_ready(s, w));
    span("warp " + std::to_string(index), class_name(w.kind), t, 1);
    if (!w.active_lanes) {  // every lane guarded off: an issue slot, nothing else
      ++s.next;
      s.time = t + 1;
      return;
    }
    switch (w.kind) {
      case Instruction_class::Special: {
        const double start = on_scheduler_pipe(mufu_free, index, t, c.mufu_interval);
        timing.busy["mufu"] += static_cast<double>(c.mufu_interval) / c.schedulers;
        set_ready(s, w, start + c.mufu_latency);
        s.time = start + 1;
        break;
      }
      case Instruction_class::Conversion: {
        const double start = on_scheduler_pipe(conversion_free, index, t, c.conversion_interval);
        set_ready(s, w, start + c.alu_latency);
        s.time = start + 1;
        break;
      }
      case Instruction_class::SharedLoad:
      case Instruction_class::SharedStore:
      case Instruction_class::MatrixCopy: {
        const double done = shared(t, static_cast<double>(w.shared_wavefronts));
        set_ready(s, w, done + c.shared_latency);
        s.time = t + 1;
        break;
      }
      case Instruction_class::GlobalLoad:
      case Instruction_class::GlobalStore:
      case Instruction_class::GlobalPrefetch: {
        const auto [accepted, back] = global(t, w);
        set_ready(s, w, back);
        s.time = accepted + 1;
        break;
      }
      case Instruction_class::AsyncCopy: {
        const auto [accepted, landed] = global(t, w);
        timing.busy["shared"] += static_cast<double>(w.shared_wavefronts);
        s.uncommitted_copies = std::max(s.uncommitted_copies, landed + w.shared_wavefronts);
        s.time = accepted + 1;
        break;
      }
      case Instruction_class::AsyncCommit:
        if (w.op == Op::CpAsyncMbarrierArrive) {  // the object arrives once the warp's copies have landed
          double landed = s.uncommitted_copies;
          for (double g : s.copy_groups) landed = std::max(landed, g);
          s.copy_groups.clear();
          s.uncommitted_copies = 0;
          arrive(mbarriers[w.mbarrier], w.mbarrier_phase, w.mbarrier_count * __builtin_popcount(w.active_lanes),
                 std::max(t + 1, landed));
          s.time = t + 1;
          break;
        }
        s.copy_groups.push_back(s.uncommitted_copies);
        s.uncommitted_copies = 0;
        s.time = t + 1;
        break;
      case Instruction_class::AsyncWait: {
        if (w.op == Op::CpAsyncWaitAll) s.copy_groups.push_back(s.uncommitted_copies), s.uncommitted_copies = 0;
        double done = t + 1;
        const size_t keep = static_cast<size_t>(w.pending_groups);
        while (s.copy_groups.size() > keep) {
          done = std::max(done, s.copy_groups.front() + c.wait_release);
          s.copy_groups.erase(s.copy_groups.begin());
        }
        s.time = done;
        break;
      }
      case Instruction_class::Mbarrier: {
        Mbarrier_phases& m = mbarriers[w.mbarrier];
        s.time = t + 1;
        if (w.op == Op::MbarrierInit) {
          m.expected = w.mbarrier_count;
        } else if (w.op == Op::MbarrierArrive) {
          arrive(m, w.mbarrier_phase, w.mbarrier_count * __builtin_popcount(w.active_lanes), t + 1);
        } else if (w.mbarrier_phase >= 0) {  // try_wait: until its phase completes
          const auto done = m.completed.find(w.mbarrier_phase);
          if (done != m.completed.end()) {
            s.time = std::max(s.time, done->second + c.mbarrier_latency);
          } else {
            s.blocked = true;
            m.waiting[w.mbarrier_phase].push_back(index);
          }
        }
        break;
      }
      case Instruction_class::Barrier: {
        Barrier& b = barriers[w.barrier_id];
        b.threads += 32;  // barriers count warps
        b.time = std::max(b.time, t + 1);
        if (!w.barrier_arrive) {
          s.blocked = true;
          b.waiting.push_back(index);
        } else {
          s.time = t + 1;
        }
        const int expected = w.barrier_threads ? w.barrier_threads : 32 * static_cast<int>(warps.size());
        if (b.threads >= expected) {
          for (int waiter : b.waiting) warps[waiter].blocked = false, warps[waiter].time = b.time + c.barrier_latency;
          barriers.erase(w.barrier_id);
        }
        break;
      }
      case Instruction_class::WgmmaFence:
      case Instruction_class::WgmmaMma:
      case Instruction_class::WgmmaCommit:
      case Instruction_class::WgmmaWait: {
        Warpgroup_state& g = warpgroups[index / 4];
        Collective& k = g.collectives[s.collectives++];
        k.time = std::max(k.time, t + 1);
        s.blocked = true;
        if (++k.arrived == 4) warpgroup_collective(index / 4, w, k.time);
        return;  // the collective moves the warps on
      }
      default:
        set_ready(s, w, t + c.alu_latency);
        s.time = t + 1;
    }
    ++s.next;
  }

  void warpgroup_collective(int group, const Warp_instruction& w, double arrived) {
    Warpgroup_state& g = warpgroups[group];
    double resume = arrived;
    if (w.kind == Instruction_class::WgmmaMma) {
      const double issued = arrived + (w.wgmma_rs ? c.wgmma_issue_rs : c.wgmma_issue_ss);
      const double start = std::max(issued, tensor_free);
      const double compute = 2.0 * 64 * w.wgmma_n * 16 / (c.tensor_flop_per_clock * c.tensor_data_efficiency);
      const double operands = w.wgmma_shared_bytes / c.shared_bytes_per_clock;
      const double occupancy = std::max({compute, operands, static_cast<double>(c.wgmma_floor)});
      tensor_free = start + occupancy;
      timing.busy["tensor"] += compute;
      span("tensor", "m64n" + std::to_string(w.wgmma_n) + (w.wgmma_rs ? " RS" : " SS"), start, occupancy);
      shared(start, operands);
      const double done = start + occupancy + (w.wgmma_rs ? c.wgmma_tail_rs : c.wgmma_tail_ss);
      g.uncommitted_done = std::max(g.uncommitted_done, done);
      for (int i = 0; i < 4; ++i) set_ready(warps[4 * group + i], trace.warps[4 * group + i][warps[4 * group + i].next], done);
      resume = issued;
    } else if (w.kind == Instruction_class::WgmmaCommit) {
      g.groups.push_back(g.uncommitted_done);
      g.uncommitted_done = 0;
    } else if (w.kind == Instruction_class::WgmmaWait) {
      while (g.groups.size() > static_cast<size_t>(w.pending_groups)) {
        resume = std::max(resume, g.groups.front() + 1);
        g.groups.erase(g.groups.begin());
      }
    }
    for (int i = 0; i < 4; ++i) {
      Warp_state& s = warps[4 * group + i];
      s.blocked = false;
      s.time = resume;
      ++s.next;
    }
  }

  Sm_timing run() {
    for (;;) {
      // The next instruction to issue is the one whose operands are ready first: a warp waiting
      // for a result does not take its scheduler's slots from warps that could issue meanwhile.
      int best = -1;
      double best_ready = 0;
      bool all_done = true;
      for (size_t i = 0; i < warps.size(); ++i) {
        const Warp_state& s = warps[i];
        if (s.next >= trace.warps[i].size()) continue;
        all_done = false;
        if (s.blocked) continue;
        const double ready = operands_ready(s, trace.warps[i][s.next]);
        if (best < 0 || ready < best_ready) best = static_cast<int>(i), best_ready = ready;
      }
      if (all_done) break;
      if (best < 0) throw std::runtime_error("timing replay: every remaining warp waits (a collective or barrier no warp completes)");
      step(best);
    }
    double end = std::max({tensor_free, shared_free, hbm_free});
    for (const Warp_state& s : warps) end = std::max(end, s.time);
    for (double m : mufu_free) end = std::max(end, m);
    timing.cycles = static_cast<uint64_t>(end + 0.5);
    timing.busy["issue"] = *std::max_element(issue_busy.begin(), issue_busy.end());
    return timing;
  }
};

}  // namespace

Sm_timing replay(const Block_trace& trace, const Sm_constants& constants, bool timeline) {
  Replay r(trace, constants, timeline);
  return r.run();
}

std::string chrome_trace(const Sm_timing& timing, double clock_ghz) {
  std::map<std::string, int> tracks;
  std::ostringstream s;
  // Whole clocks, each a trace "microsecond": a span ends where the next one of its track starts,
  // exactly.
  const auto clock = [](double clocks) { return static_cast<long long>(std::llround(clocks)); };
  s << "{\"traceEvents\": [";
  s << "\n{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 0, \"args\": {\"name\": \"one thread block on the "
       "modelled SM: times in clocks (1 clock = "
    << 1.0 / clock_ghz << " ns), shown as us\"}}";
  for (const Timeline_span& e : timing.timeline) {
    const int tid = tracks.emplace(e.track, static_cast<int>(tracks.size())).first->second;
    const long long start = clock(e.start), end = clock(e.start + e.duration);
    s << ",\n{\"name\": \"" << e.name << "\", \"ph\": \"X\", \"pid\": 0, \"tid\": " << tid << ", \"ts\": " << start
      << ", \"dur\": " << std::max(1LL, end - start) << "}";
  }
  for (const auto& [track, tid] : tracks)
    s << ",\n{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 0, \"tid\": " << tid
      << ", \"args\": {\"name\": \"" << track << "\"}}";
  s << "\n]}\n";
  return s.str();
}

}  // namespace zemu::timing
