// The thread loop and the dispatch of every instruction through the operation table (opcodes.h),
// with the executors of the operations that belong to no other concern: moves and control flow.
#include <string>

#include "block.h"

namespace zemu {

void Block_runner::run_thread(Thread& t) {
  const std::vector<Instr>& code = entry.code;
  while (!t.done && t.wait == Wait::None) {
    if (t.pc >= static_cast<int>(code.size())) {
      t.done = true;
      break;
    }
    const Instr& in = code[t.pc];
    ++t.instructions;
    // Chained MMAs of one batch may use the pending accumulators; nothing else may.
    if (checks && in.op != Op::WgmmaMma) check_locks(t, in);
    // Padded query rows are never written, and rows decide branches: not an error by itself.
    const bool guarded_off = in.pred >= 0 && (t.r[in.pred] != 0) == in.pred_negated;
    if (observer.issued) observe(t, in, guarded_off);
    if (guarded_off) {
      ++t.pc;
      continue;
    }
    execute(t, in);
  }
}

// Tells the observer of the execution what thread t issues next, before it runs.
void Block_runner::observe(Thread& t, const Instr& in, bool guarded_off) {
  Issued_instruction issued{&entry, &in, grid, block_dim, ctaid, t.tid, guarded_off, t.r, {}};
  int found = 0;
  for (int i = 0; i < in.nops && !guarded_off && found < 2; ++i) {
    if (in.ops[i].kind != Operand::Mem) continue;
    // cp.async names its shared destination first, then its global source.
    const Space space = in.op == Op::CpAsync ? (found == 0 ? Space::Shared : Space::Global) : in.space;
    const Resolved where = resolve(space, effective(t, in, in.ops[i]));
    issued.memory[found++] = {true, where.space, where.address};
  }
  const bool on_mbarrier = in.op == Op::MbarrierArrive || in.op == Op::MbarrierTryWait || in.op == Op::CpAsyncMbarrierArrive;
  if (on_mbarrier && !guarded_off && issued.memory[0].present) {
    const auto m = mbarriers.find(static_cast<uint32_t>(issued.memory[0].address));
    if (m != mbarriers.end())
      issued.mbarrier_phase = in.op == Op::MbarrierTryWait ? m->second.waits_for(value(t, in.ops[2]))
                                                           : static_cast<int64_t>(m->second.phase);
  }
  observer.issued(observer.context, issued);
}

// Runs one instruction of thread t through the operation table.
void Block_runner::execute(Thread& t, const Instr& in) {
  using Executor = Step (Block_runner::*)(Thread&, const Instr&);
  static constexpr Executor kExecutors[] = {
#define ZEMU_EXECUTOR(name, mnemonic, executor, issue, operand0) &Block_runner::executor,
      ZEMU_OPERATIONS(ZEMU_EXECUTOR)
#undef ZEMU_EXECUTOR
  };
  if ((this->*kExecutors[static_cast<int>(in.op)])(t, in) == Step::Next) ++t.pc;
}

Step Block_runner::exec_move(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  if (o[0].kind == Operand::Vec) {  // unpack
    const uint64_t v = value(t, o[1]);
    const int n = o[0].vec_count;
    const int bits = 8 * type_bytes(in.type) / n;
    for (int k = 0; k < n; ++k) {
      const int32_t slot = entry.vec_slots[o[0].vec_begin + k];
      if (slot < 0) continue;
      set_slot(t, slot, (v >> (k * bits)) & ((bits >= 64) ? ~0ull : ((1ull << bits) - 1)), defined(t, o[1]));
    }
  } else if (o[1].kind == Operand::Vec) {  // pack
    const int n = o[1].vec_count;
    const int bits = 8 * type_bytes(in.type) / n;
    uint64_t v = 0;
    bool def = true;
    for (int k = 0; k < n; ++k) {
      const int32_t slot = entry.vec_slots[o[1].vec_begin + k];
      v |= (t.r[slot] & ((1ull << bits) - 1)) << (k * bits);
      def = def && t.d[slot];
    }
    set(t, o[0], v, def);
  } else {
    set(t, o[0], value(t, o[1]) & width_mask(in.type == Type::Pred ? Type::B8 : in.type), defined(t, o[1]));
  }
  return Step::Next;
}

Step Block_runner::exec_branch(Thread& t, const Instr& in) {
  t.pc = static_cast<int>(in.ops[0].imm);
  return Step::Stay;
}

Step Block_runner::exec_exit(Thread& t, const Instr&) {
  t.done = true;
  exited(t);
  return Step::Stay;
}

Step Block_runner::exec_trap(Thread& t, const Instr& in) {
  fail(t, &in, "trap: the kernel aborted" + std::string(output.empty() ? "" : " after printing: " + output));
}

// membar: the emulated threads' accesses are ordered by the checks' clocks, not by fences.
Step Block_runner::exec_nothing(Thread&, const Instr&) { return Step::Next; }

}  // namespace zemu
