// Atomics and acquire loads on global memory, the two halves of a grid barrier: blocks of a
// cooperative launch add to a counter in the launch's workspace (%envreg1:%envreg2) with a release
// atomic and spin on it with acquire loads. Both are host atomics, so the blocks' host threads are
// ordered as the kernel's release and acquire order the blocks. A spinning thread yields its core
// to the other blocks; when every block left spins and none writes global memory any more, the
// spin can never end, and the launch fails with a report instead of hanging.
#include <thread>

#include "block.h"

namespace zemu {

namespace {
// Repeats of the same acquire load reading the same value before a thread counts as spinning, and
// checks that find every live block spinning and no global write before the launch is deadlocked.
constexpr uint32_t kSpinsBeforeSuspicion = 1000;
constexpr uint32_t kStalledChecks = 20000;
}  // namespace

void Block_runner::acquire_load_spin(Thread& t, const Instr& in, uint64_t address, uint32_t value) {
  if (!cooperative) return;
  Spin& s = t.spin;
  if (s.pc != t.pc || s.address != address || s.value != value) {
    if (s.counted) cooperative->spinning_blocks.fetch_sub(1);
    s = Spin{t.pc, address, value};
    return;
  }
  if (cooperative->failed.load()) throw Error{kStoppedByAnotherBlock};
  std::this_thread::yield();
  if (++s.repeats < kSpinsBeforeSuspicion) return;
  const uint64_t writes = cooperative->global_writes.load();
  if (!s.counted) {
    s.counted = true;
    cooperative->spinning_blocks.fetch_add(1);
    s.writes = writes;
    return;
  }
  if (cooperative->spinning_blocks.load() < cooperative->live_blocks.load() || writes != s.writes) {
    s.writes = writes;
    s.stalled_checks = 0;
    return;
  }
  if (++s.stalled_checks < kStalledChecks) return;
  // One report of the deadlock: the first block to find it stops the others.
  if (cooperative->failed.exchange(true)) throw Error{kStoppedByAnotherBlock};
  fail(t, &in,
       "deadlock of the cooperative launch: every block left spins on global memory that no block changes "
       "(a block skipped the grid barrier, or exited before it)",
       address, true);
}

Block_runner::Global_word Block_runner::global_word(Thread& t, const Instr& in, uint64_t address) {
  Allocation* a = global_allocation(t, in, address, 4);
  if (checks) check_alignment(t, in, address, 4, "global");
  const uint64_t offset = address - a->base;
  uint8_t* def = a->defined.get() + offset;
  return {a, reinterpret_cast<uint32_t*>(a->data + offset), def, def[0] && def[1] && def[2] && def[3]};
}

void Block_runner::strong_load(Thread& t, const Instr& in, uint64_t address) {
  const Global_word w = global_word(t, in, address);
  const uint32_t v = __atomic_load_n(w.word, in.sem == kAcquire ? __ATOMIC_ACQUIRE : __ATOMIC_RELAXED);
  traffic[w.allocation].first += 4;
  set(t, in.ops[0], type_signed(in.type) ? static_cast<uint64_t>(sign_extend(v, in.type)) : v, w.defined);
  acquire_load_spin(t, in, address, v);
}

Step Block_runner::exec_atomic(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  const Resolved where = resolve(in.space, effective(t, in, o[1]));
  if (where.space != Space::Global) fail(t, &in, "unsupported atomic outside global memory", where.address, true);
  const Global_word w = global_word(t, in, where.address);
  if (checks && !defined(t, o[2]))
    fail(t, &in, "value derived from memory nobody wrote is stored to global memory", where.address, true);
  const uint32_t old = __atomic_fetch_add(w.word, static_cast<uint32_t>(value(t, o[2])), __ATOMIC_ACQ_REL);
  std::fill(w.definedness, w.definedness + 4, 1);
  auto& traffic_of = traffic[w.allocation];
  traffic_of.first += 4, traffic_of.second += 4;
  if (cooperative) cooperative->global_writes.fetch_add(1);
  if (o[0].kind == Operand::Reg) set(t, o[0], old, w.defined);
  return Step::Next;
}

}  // namespace zemu
