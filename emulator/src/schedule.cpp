// The block's scheduling: threads run until they wait at a barrier or a collective; barriers
// (block-wide and counted, sync and arrive) release their waiters; deadlock is reported with every
// warp's position.
#include <algorithm>
#include <map>
#include <sstream>

#include "block.h"

namespace zemu {

// Runs one block to completion on a single host thread. All per-block state is reset first, then
// each round runs the threads that are not waiting up to their next wait or exit and lets the
// collectives resolve, until all threads are done. Barriers work through shared Barrier_state
// records: barrier() adds an arrival, exited() adjusts the counts for a finished thread, and
// either calls release() once complete() holds. Vector clocks travel the same way, merged into the
// barrier on arrival and handed to its waiters on release.
void Block_runner::run(unsigned bx, unsigned by, unsigned bz) {
  ctaid[0] = bx, ctaid[1] = by, ctaid[2] = bz;
  std::fill(regs.begin(), regs.end(), 0);
  std::fill(defs.begin(), defs.end(), 0);
  std::fill(locks.begin(), locks.end(), 0);
  std::fill(write_epochs.begin(), write_epochs.end(), kNeverWritten);
  std::fill(clocks.begin(), clocks.end(), 0);
  std::fill(smem.begin(), smem.end(), 0);
  std::fill(smem_def.begin(), smem_def.end(), 0);
  std::fill(granules.begin(), granules.end(), Granule{});
  read_vectors.clear();
  inflight_mma.clear();
  for (auto& l : inflight_by_group) l.clear();
  for (auto& l : pending_group_seq) l.clear();
  for (auto& l : mma_waits) l.clear();
  std::fill(uncommitted_seq.begin(), uncommitted_seq.end(), 0);
  mma_counter = 0;
  for (auto& b : barriers) b = Barrier_state{};
  mbarriers.clear();
  warnings.clear();
  warp_lanes.assign((nthreads + 31) / 32, 0);
  // Marks the lanes that exist, since the last warp may be partial: 40 threads give a full mask
  // for warp 0 and 0xff for warp 1.
  for (int i = 0; i < nthreads; ++i) warp_lanes[i / 32] |= 1u << (i % 32);
  exited_lanes.assign(warp_lanes.size(), 0);
  for (int i = 0; i < nthreads; ++i) {
    Thread& t = threads[i];
    t = Thread{};
    t.tid = static_cast<uint32_t>(i);
    // The thread's state is a window into arrays shared by the block: with 10 slots, thread 3
    // starts at index 30. Resizing those arrays would leave these pointers dangling.
    t.r = &regs[static_cast<size_t>(i) * entry.num_slots];
    t.d = &defs[static_cast<size_t>(i) * entry.num_slots];
    t.written_at = &write_epochs[static_cast<size_t>(i) * entry.num_slots];
    t.locked = &locks[static_cast<size_t>(i) * entry.num_slots];
    t.vc = &clocks[static_cast<size_t>(i) * nthreads];
    // Its own clock starts at 1 while the other threads hold 0 for it, so nothing it does counts
    // as seen by them before they synchronise.
    t.vc[i] = 1;
    t.local.assign(entry.local_bytes, 0);
    t.local_def.assign(entry.local_bytes, 0);
    t.call_params.assign(entry.call_param_bytes, 0);
    t.site_counts.assign(entry.num_shared_sites, 0);
  }
  for (;;) {
    bool ran = false;
    for (Thread& t : threads) {
      if (t.done || t.wait != Wait::None) continue;
      run_thread(t);
      ran = true;
    }
    bool all_done = true;
    for (const Thread& t : threads) all_done = all_done && t.done;
    if (all_done) break;
    // Collectives are tried in every round, even when threads ran. It is a deadlock when none
    // resolved and no thread could run; otherwise another round follows.
    if (!resolve_collectives() && !ran) deadlock();
  }
  for (Thread& t : threads) {
    if (!t.copy_groups.empty() || !t.uncommitted.empty())
      if (checks) fail(t, nullptr, "thread exited with cp.async copies never waited for");
    if (!t.wgmma_groups.empty() && checks) fail(t, nullptr, "thread exited with a wgmma group never waited for");
    counters.instructions += t.instructions;
  }
  // Requests still held at the end of the block are counted now and dropped, so they do not carry
  // over into the next block.
  for (auto& [key, r] : bank_requests) count_bank_request(r);
  bank_requests.clear();
}

void Block_runner::deadlock() {
  std::ostringstream s;
  s << "deadlock: every remaining thread waits (kernel " << entry.name << ", block (" << ctaid[0] << "," << ctaid[1]
    << "," << ctaid[2] << "));";
  for (int w = 0; w < (nthreads + 31) / 32; ++w) {
    std::map<std::string, int> where_lanes;
    for (int l = 0; l < 32 && w * 32 + l < nthreads; ++l) {
      const Thread& t = threads[w * 32 + l];
      std::string p;
      // barrier() moves pc on before the thread waits, so a barrier's line is read at pc - 1; the
      // other waits still stand on their instruction.
      if (t.done) p = "exited";
      else if (t.wait == Wait::Barrier) p = "barrier " + std::to_string(t.barrier) + " after PTX line " + std::to_string(entry.code[t.pc - 1].line);
      else if (t.wait == Wait::Mbarrier)
        p = "mbarrier try_wait on a phase that never completes at PTX line " + std::to_string(entry.code[t.pc].line);
      else p = "PTX line " + std::to_string(entry.code[t.pc].line);
      if (!t.done && t.wait == Wait::Collective && entry.code[t.pc].op == Op::SetmaxnregInc)
        p += " (setmaxnreg.inc waits for registers no warpgroup gives back)";
      ++where_lanes[p];
    }
    s << " warp " << w << ":";
    for (auto& [p, n] : where_lanes) s << " " << n << " lanes at " << p << ";";
  }
  throw Error{s.str()};
}

void Block_runner::barrier(Thread& t, const Instr& in) {
  const int id = static_cast<int>(value(t, in.ops[0]));
  if (id < 0 || id > 15) fail(t, &in, "barrier id outside 0..15");
  int expected = 0;
  // Without an explicit count the barrier expects the threads still alive at its first arrival;
  // exited() lowers that number when one leaves later.
  for (const Thread& u : threads) expected += !u.done;
  if (in.nops > 1) {
    expected = static_cast<int>(value(t, in.ops[1]));
    if (expected % 32 != 0 || expected <= 0) fail(t, &in, "barrier thread count not a positive multiple of 32");
  } else if (in.op == Op::BarArrive) {
    fail(t, &in, "bar.arrive without a thread count");
  }
  Barrier_state& b = barriers[id];
  const bool whole_block = in.nops == 1;
  // The first arrival fixes what the barrier counts to and clears what the previous use left in
  // join; later arrivals must agree with it.
  if (b.arrived == 0) {
    b.expected = expected;
    b.whole_block = whole_block;
    b.join.assign(nthreads, 0);
    b.arrived_lanes.assign((nthreads + 31) / 32, 0);
  } else if (whole_block != b.whole_block || (!whole_block && b.expected != expected)) {
    fail(t, &in, "barrier " + std::to_string(id) + " reached with thread count " + std::to_string(expected) +
                     " while it counts to " + std::to_string(b.expected));
  }
  for (int k = 0; k < nthreads; ++k) b.join[k] = std::max(b.join[k], t.vc[k]);
  ++b.arrived;
  b.arrived_lanes[t.tid / 32] |= 1u << (t.tid % 32);
  // Advanced after the merge above, so what this thread does from here on is not covered by the
  // clock the waiters receive. That matters for bar.arrive, where the thread runs on.
  ++t.vc[t.tid];
  ++t.pc;
  if (in.op == Op::BarSync) {
    t.wait = Wait::Barrier;
    t.barrier = id;
    // Queued before the completeness test below, so that the last thread to arrive is released
    // along with the others.
    b.waiters.push_back(static_cast<int>(t.tid));
  }
  count_warp_arrival(b, t.tid / 32);
  if (complete(b)) release(b);
}

// Counted barriers advance by whole warps: once each lane has arrived or exited, 32 is added even
// for a partial warp, so 40 threads can reach a count of 64. A warp with no arrived lane adds
// nothing.
void Block_runner::count_warp_arrival(Barrier_state& b, int w) {
  if (b.arrived_lanes[w] && (b.arrived_lanes[w] | exited_lanes[w]) == warp_lanes[w]) b.counted += 32;
}

bool Block_runner::complete(const Barrier_state& b) {
  return b.whole_block ? b.arrived >= b.expected : b.counted >= b.expected;
}

void Block_runner::exited(const Thread& t) {
  const int w = static_cast<int>(t.tid / 32);
  const uint32_t lane = 1u << (t.tid % 32);
  exited_lanes[w] |= lane;
  for (Barrier_state& b : barriers) {
    // An idle barrier needs no adjustment, as its next first arrival counts the living threads
    // afresh.
    if (b.arrived == 0) continue;
    // With 32 threads and 31 waiting, the exit of the last lowers expected to 31 and releases
    // them.
    if (b.whole_block) --b.expected;
    else if (!(b.arrived_lanes[w] & lane)) count_warp_arrival(b, w);  // an arrived lane already counts
    if (complete(b)) release(b);
  }
}

void Block_runner::release(Barrier_state& b) {
  // Threads that used bar.arrive are not in this list, so they neither wait nor take over the
  // merged clock.
  for (int w : b.waiters) {
    Thread& u = threads[w];
    for (int k = 0; k < nthreads; ++k) u.vc[k] = std::max(u.vc[k], b.join[k]);
    u.wait = Wait::None;
    u.barrier = -1;
    ++counters.barrier_waits;
  }
  b.arrived = 0;
  b.counted = 0;
  std::fill(b.arrived_lanes.begin(), b.arrived_lanes.end(), 0);
  b.waiters.clear();
}

Step Block_runner::exec_barrier(Thread& t, const Instr& in) {
  // This has already moved pc past the instruction, whether or not the thread now waits.
  barrier(t, in);
  return Step::Stay;
}

}  // namespace zemu
