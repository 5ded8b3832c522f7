// mbarrier objects in shared memory (PTX ISA 9.7.13.15): init sets the expected arrival count and
// phase 0; each arrive counts down the pending arrivals and the last one completes the phase (the
// phase advances and the count is reset); try_wait.parity p succeeds once the phase of parity p has
// completed, that is while the current phase's parity differs from p (so on a fresh object parity 1
// succeeds at once). Arrivals release and a successful try_wait acquires: a waiter's clock joins
// the clocks the arrivers had when they arrived in the phase it waited for.
// cp.async.mbarrier.arrive makes the object track the thread's earlier cp.async copies: the arrive
// is triggered when they complete, after an increment of the pending count unless .noinc. Here the
// copies complete at that instruction and the arrive happens at once, an order the ISA allows.
// A try_wait whose phase has not completed suspends the thread until it does, so a spin on it costs
// nothing and a phase that never completes shows up as the block's deadlock.
#include <algorithm>

#include "block.h"

namespace zemu {

namespace {
constexpr uint32_t kMaxArrivalCount = (1u << 20) - 1;
}

uint32_t Block_runner::mbarrier_address(Thread& t, const Instr& in, const Operand& op) {
  const Resolved r = resolve(in.space == Space::Generic ? Space::Generic : Space::Shared, effective(t, in, op));
  if (r.space != Space::Shared) fail(t, &in, "mbarrier operand outside shared memory", r.address, true);
  if (r.address < kReservedShared || r.address + 8 > shared_size) fail(t, &in, "out-of-bounds shared access", r.address, true);
  if (r.address % 8 != 0) fail(t, &in, "misaligned mbarrier object (it takes 8-byte alignment)", r.address, true);
  return static_cast<uint32_t>(r.address);
}

Mbarrier& Block_runner::mbarrier_at(Thread& t, const Instr& in, const Operand& op, uint32_t& address) {
  address = mbarrier_address(t, in, op);
  auto m = mbarriers.find(address);
  if (m == mbarriers.end()) fail(t, &in, "mbarrier used before mbarrier.init", address, true);
  const Granule& g = granules[address];
  if (checks && !ordered(t, g.writer, g.write_clock))
    fail(t, &in, "mbarrier used by a thread that its mbarrier.init (by thread " + std::to_string(g.writer) +
                     ") is not ordered before: a barrier after the init is missing", address, true);
  return m->second;
}

void Block_runner::mbarrier_arrive(Thread& t, Mbarrier& m, uint32_t address, uint32_t count) {
  for (int k = 0; k < nthreads; ++k) m.join[k] = std::max(m.join[k], t.vc[k]);
  ++t.vc[t.tid];
  m.pending -= std::min(count, m.pending);
  if (m.pending > 0) return;
  m.completed_join[m.phase & 1] = m.join;
  std::fill(m.join.begin(), m.join.end(), 0);
  ++m.phase;
  m.pending = m.expected;
  for (Thread& u : threads)
    if (u.wait == Wait::Mbarrier && u.mbarrier == address) u.wait = Wait::None;  // to run its try_wait again
}

Step Block_runner::exec_mbarrier(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  uint32_t address = 0;
  switch (in.op) {
    case Op::MbarrierInit: {
      address = mbarrier_address(t, in, o[0]);
      const uint64_t count = value(t, o[1]);
      if (checks && !defined(t, o[1])) fail(t, &in, "mbarrier.init count computed from a value nobody wrote");
      if (count < 1 || count > kMaxArrivalCount)
        fail(t, &in, "mbarrier.init count " + std::to_string(count) + " outside 1..2^20-1", address, true);
      // The init writes the object: ordered after the accesses before it, as a store would be.
      shared_access(t, in, address, 8, true);
      for (uint64_t a = address; a < address + 8; ++a) granules[a].mbarrier = true;
      Mbarrier m;
      m.expected = m.pending = static_cast<uint32_t>(count);
      m.join.assign(nthreads, 0);
      mbarriers[address] = std::move(m);
      return Step::Next;
    }
    case Op::MbarrierArrive: {
      // mbarrier.arrive{...}.b64 state, [addr]{, count}: state (or the sink) gets the phase before.
      Mbarrier& m = mbarrier_at(t, in, o[1], address);
      const uint64_t state = m.phase;
      const uint32_t count = in.nops > 2 ? static_cast<uint32_t>(value(t, o[2])) : 1;
      if (in.nops > 2 && (count < 1 || count > kMaxArrivalCount))
        fail(t, &in, "mbarrier.arrive count " + std::to_string(count) + " outside 1..2^20-1", address, true);
      mbarrier_arrive(t, m, address, count);
      if (o[0].kind == Operand::Reg) set(t, o[0], state, true);
      return Step::Next;
    }
    case Op::MbarrierTryWait: {
      // mbarrier.try_wait.parity{...}.b64 done, [addr], parity{, suspend hint}
      Mbarrier& m = mbarrier_at(t, in, o[1], address);
      const uint64_t parity = value(t, o[2]) & 1;
      if (checks && !defined(t, o[2])) fail(t, &in, "mbarrier.try_wait parity computed from a value nobody wrote");
      if (m.waits_for(parity) == static_cast<int64_t>(m.phase)) {
        t.wait = Wait::Mbarrier;
        t.mbarrier = address;
        return Step::Stay;
      }
      const std::vector<uint32_t>& join = m.completed_join[parity];
      for (size_t k = 0; k < join.size(); ++k) t.vc[k] = std::max(t.vc[k], join[k]);
      set(t, o[0], 1, true);
      return Step::Next;
    }
    default: fail(t, &in, "unsupported mbarrier form");
  }
}

Step Block_runner::exec_cp_async_mbarrier_arrive(Thread& t, const Instr& in) {
  uint32_t address = 0;
  Mbarrier& m = mbarrier_at(t, in, in.ops[0], address);
  t.copy_groups.push_back(std::move(t.uncommitted));
  t.uncommitted.clear();
  complete_copies(t, in, 0);
  // Without .noinc the pending count went up by one first: the arrive only releases the copies.
  if (!in.noinc) ++m.pending;
  mbarrier_arrive(t, m, address, 1);
  return Step::Next;
}

// mapa.shared::cluster d, a, rank: a's address in the shared memory of CTA `rank` of the cluster.
// Without cluster launches the cluster is the CTA alone, rank 0, whose address is its own.
Step Block_runner::exec_map_shared_cluster(Thread& t, const Instr& in) {
  const uint64_t rank = value(t, in.ops[2]);
  if (rank != 0)
    fail(t, &in, "mapa to CTA rank " + std::to_string(rank) + " of a cluster of 1 (the launch has no clusters)");
  set(t, in.ops[0], value(t, in.ops[1]), defined(t, in.ops[1]) && defined(t, in.ops[2]));
  return Step::Next;
}

}  // namespace zemu
