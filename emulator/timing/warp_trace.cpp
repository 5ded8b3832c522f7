/*
 * Turns the per-thread stream of issued instructions into one ordered list per warp, merging lanes
 * that reach the same pc for the same time. The device calls the observer, which passes each
 * instruction to the recording step; that step filters by block, finds or creates the warp's entry
 * and adds the lane's mask bit and addresses. Shared-memory costs wait until the traces are read,
 * because they depend on the addresses of all lanes together. The open blocks and finished traces
 * are shared state under one mutex, so the traces are to be read after the launches have run.
 */
#include "warp_trace.h"

#include <algorithm>

namespace zemu::timing {

namespace {

// The operation table's issue column: the classes themselves, in their order, then the rules that
// tell a class from the instruction.
enum class Issue_column : uint8_t {
#define ZEMU_CLASS_COLUMN(name, text) name,
  // The classes have to come first and in this order: classify casts a column straight to
  // Instruction_class, which works only while the two enumerations agree in value.
  ZEMU_INSTRUCTION_CLASSES(ZEMU_CLASS_COLUMN)
#undef ZEMU_CLASS_COLUMN
  ByType,
  LoadBySpace,
  StoreBySpace,
};

// Indexed by the numeric value of Op, so the rows of the operation table must stand in the order
// of that enumeration.
constexpr Issue_column kIssueColumn[] = {
#define ZEMU_ISSUE_COLUMN(name, mnemonic, executor, issue, operand0) Issue_column::issue,
    ZEMU_OPERATIONS(ZEMU_ISSUE_COLUMN)
#undef ZEMU_ISSUE_COLUMN
};

constexpr bool Dest = true, NoDest = false;
constexpr bool kWritesOperand0[] = {
#define ZEMU_OPERAND0_COLUMN(name, mnemonic, executor, issue, operand0) operand0,
    ZEMU_OPERATIONS(ZEMU_OPERAND0_COLUMN)
#undef ZEMU_OPERAND0_COLUMN
};

// Local and parameter accesses have one class each, whichever the direction. Every space not named
// here, an unresolved generic one included, counts as global.
Instruction_class memory_access_class(bool load, Space space) {
  switch (space) {
    case Space::Shared: return load ? Instruction_class::SharedLoad : Instruction_class::SharedStore;
    case Space::Local: return Instruction_class::LocalAccess;
    case Space::Param: return Instruction_class::ParamLoad;
    default: return load ? Instruction_class::GlobalLoad : Instruction_class::GlobalStore;
  }
}

// A cvt as the SM runs it: between integers a move or a shift, f16 to f32 an FP32 add
// (HADD2.F32 in the kernels' SASS), a saturation of f32 an FP32 operation; any other a conversion.
Instruction_class conversion_class(const Instr& in) {
  // The packed pair types are excluded by name, so a cvt that touches one is not taken for an
  // integer move.
  auto integer = [](Type t) { return !type_float(t) && t != Type::F16x2 && t != Type::BF16x2 && t != Type::E4M3x2; };
  if (integer(in.type) && integer(in.type2)) return Instruction_class::Integer;
  // Direction matters: f16 to f32 is Float, while f32 to f16 falls through to Conversion.
  if (in.type == Type::F32 && (in.type2 == Type::F16 || in.type2 == Type::F32)) return Instruction_class::Float;
  return Instruction_class::Conversion;
}

}  // namespace

Instruction_class classify(const Instr& in, Space space) {
  // Decided before the table lookup, because a cvt's class depends on both of its types.
  if (in.op == Op::Cvt) return conversion_class(in);
  switch (const Issue_column column = kIssueColumn[static_cast<int>(in.op)]) {
    case Issue_column::ByType:
      // Types other than F32 and F64, F16 among them, count as Integer here.
      return in.type == Type::F32 || in.type == Type::F64 ? Instruction_class::Float : Instruction_class::Integer;
    case Issue_column::LoadBySpace: return memory_access_class(true, space);
    case Issue_column::StoreBySpace: return memory_access_class(false, space);
    default: return static_cast<Instruction_class>(column);
  }
}

const char* class_name(Instruction_class c) {
  static const char* const names[] = {
#define ZEMU_CLASS_NAME(name, text) text,
      ZEMU_INSTRUCTION_CLASSES(ZEMU_CLASS_NAME)
#undef ZEMU_CLASS_NAME
  };
  return names[static_cast<int>(c)];
}

namespace {

// A register operand gives the value held by the issuing thread; any other kind is read as an
// immediate.
uint64_t operand_value(const Issued_instruction& i, const Operand& o) {
  return o.kind == Operand::Reg ? i.registers[o.reg] : static_cast<uint64_t>(o.imm);
}

// Destinations: operand 0 of the instructions that write one (a wgmma's accumulators are both);
// sources: every other register, memory bases and the guard.
void registers_of(const Instr& in, const Entry& entry, std::vector<int32_t>& sources, std::vector<int32_t>& destinations) {
  const bool writes_first = kWritesOperand0[static_cast<int>(in.op)];
  auto slots = [&](const Operand& o, std::vector<int32_t>& into) {
    // A negative slot means there is no register to track, here for a memory base and below for a
    // vector element.
    if (o.kind == Operand::Reg || (o.kind == Operand::Mem && o.reg >= 0)) into.push_back(o.reg);
    if (o.kind == Operand::Vec)
      for (int k = 0; k < o.vec_count; ++k)
        if (entry.vec_slots[o.vec_begin + k] >= 0) into.push_back(entry.vec_slots[o.vec_begin + k]);
  };
  for (int i = 0; i < in.nops; ++i) {
    const Operand& o = in.ops[i];
    // A memory operand in first place is an address that is read, so its base register stays a
    // source.
    const bool destination = i == 0 && writes_first && o.kind != Operand::Mem;
    slots(o, destination ? destinations : sources);
    if (destination && in.op == Op::WgmmaMma) slots(o, sources);
  }
  if (in.pred >= 0) sources.push_back(in.pred);
}

// Bytes one lane moves to or from shared memory in one request.
int lane_bytes(const Instr& in, const Issued_instruction& i) {
  // A cp.async carries its size as an operand. Other accesses multiply element size by vector
  // width, so a four-wide f32 access moves 16 bytes.
  if (in.op == Op::CpAsync) return static_cast<int>(operand_value(i, in.ops[2]));
  return type_bytes(in.type) * in.vec;
}

}  // namespace

// The observer keeps this recorder's address, so the recorder must outlive its installation on the
// device.
Execution_observer Trace_recorder::observer() { return {&Trace_recorder::issued, this}; }

void Trace_recorder::issued(void* self, const Issued_instruction& instruction) {
  static_cast<Trace_recorder*>(self)->record(instruction);
}

void Trace_recorder::record(const Issued_instruction& i) {
  // In a grid 4 wide and 3 high, block (1, 2, 1) gives 1 + 4 * (2 + 3 * 1) = 21. The casts keep
  // the products in 64 bits.
  const uint64_t linear = i.block[0] + static_cast<uint64_t>(i.grid[0]) * (i.block[1] + static_cast<uint64_t>(i.grid[1]) * i.block[2]);
  // This test runs before the lock is taken, so the set of blocks must not change during a launch.
  if (!blocks.count(linear)) return;
  const Instr& in = *i.instr;
  std::lock_guard<std::mutex> lock(mutex);
  // The launch being run is the next one the device will report.
  Open_block& b = open[{device().launches.size(), linear}];
  const unsigned threads = i.block_dim[0] * i.block_dim[1] * i.block_dim[2];
  // An empty occurrence list marks a block seen for the first time. The warp count rounds up: 100
  // threads make 4 warps, the last with 4 lanes.
  if (b.occurrences.empty()) {
    b.trace.launch = device().launches.size();
    b.trace.kernel = i.entry->name;
    std::copy(i.block, i.block + 3, b.trace.block);
    b.trace.threads = threads;
    b.trace.warps.resize((threads + 31) / 32);
    b.index.resize(b.trace.warps.size());
    b.shared_lanes.resize(b.trace.warps.size());
    b.instructions.resize(b.trace.warps.size());
    b.occurrences.resize(threads);
  }
  const int pc = static_cast<int>(&in - i.entry->code.data());
  const int warp = static_cast<int>(i.thread / 32), lane = static_cast<int>(i.thread % 32);
  // An acquire load issued again at the same pc spins: its loop (the few instructions after it) is
  // recorded once.
  if (b.spinning_at.empty()) b.spinning_at.assign(threads, -1);
  int& spin = b.spinning_at[i.thread];
  constexpr int kSpinLoop = 8;
  // With an acquire load at pc 40, the first issue is recorded and the second sets the mark.
  // Issues at pc 40 to 48 are then dropped until the thread issues one outside that range, which
  // clears the mark.
  if (spin >= 0 && pc >= spin && pc <= spin + kSpinLoop) return;
  spin = -1;
  if (in.sem == kAcquire && b.occurrences[i.thread].count(pc)) {
    spin = pc;
    return;
  }
  // Counting per thread lines up loop passes: the third issue of pc 12 has key (12, 2) in every
  // lane, so those lanes share one entry even if they run at different times.
  const int occurrence = b.occurrences[i.thread][pc]++;
  // The stored position is the warp's current length, so the three push_backs below must stay
  // together to keep their lists parallel. Entries stand in the order in which a first lane
  // reached them.
  auto [where, created] = b.index[warp].try_emplace({pc, occurrence}, b.trace.warps[warp].size());
  if (created) {
    Warp_instruction w;
    w.pc = pc;
    w.line = in.line;
    w.op = in.op;
    // A generic access is classified by where its first lane's address lies.
    w.kind = classify(in, in.space == Space::Generic && i.memory[0].present ? i.memory[0].space : in.space);
    registers_of(in, *i.entry, w.sources, w.destinations);
    if (in.op == Op::WgmmaMma) {
      w.wgmma_n = in.shape_n;
      w.wgmma_rs = in.ops[1].kind == Operand::Vec;
      constexpr uint32_t kElementBytes = 2, kRows = 64, kDepth = 16;
      // For N = 256 this gives 2 * 16 * (256 + 64) = 10240 bytes with A in shared memory, and 8192
      // with A in registers.
      w.wgmma_shared_bytes = kElementBytes * kDepth * (in.shape_n + (w.wgmma_rs ? 0 : kRows));
    }
    // Like the other fields set on creation, this comes from the first lane to arrive and stands
    // for the whole warp.
    if (in.op == Op::CpAsyncWaitGroup || in.op == Op::WgmmaWait) w.pending_groups = static_cast<int>(operand_value(i, in.ops[0]));
    if (in.op == Op::MbarrierInit || in.op == Op::MbarrierArrive || in.op == Op::MbarrierTryWait ||
        in.op == Op::CpAsyncMbarrierArrive) {
      w.mbarrier = i.memory[0].present ? static_cast<uint32_t>(i.memory[0].address) : 0;
      w.mbarrier_phase = i.mbarrier_phase;
      if (in.op == Op::MbarrierInit) w.mbarrier_count = static_cast<uint32_t>(operand_value(i, in.ops[1]));
      if (in.op == Op::MbarrierArrive) w.mbarrier_count = in.nops > 2 ? static_cast<uint32_t>(operand_value(i, in.ops[2])) : 1;
      if (in.op == Op::CpAsyncMbarrierArrive) w.mbarrier_count = in.noinc ? 1 : 0;
    }
    if (in.op == Op::BarSync || in.op == Op::BarArrive) {
      w.barrier_id = static_cast<int>(operand_value(i, in.ops[0]));
      w.barrier_threads = in.nops > 1 ? static_cast<int>(operand_value(i, in.ops[1])) : 0;
      w.barrier_arrive = in.op == Op::BarArrive;
    }
    b.trace.warps[warp].push_back(std::move(w));
    b.shared_lanes[warp].emplace_back();
    b.instructions[warp].push_back(&in);
  }
  Warp_instruction& w = b.trace.warps[warp][where->second];
  // A lane whose guard is false still counts as an occurrence, which keeps its later passes
  // aligned, but it adds no memory traffic.
  if (i.guarded_off) {
    w.guarded_off |= 1u << lane;
    return;
  }
  w.active_lanes |= 1u << lane;
  // A cp.async can pass through both branches, filling shared memory and reading global lines.
  for (const Memory_operand& m : i.memory) {
    if (!m.present) continue;
    if (m.space == Space::Shared) {
      Bank_request& r = b.shared_lanes[warp][where->second];
      r.bytes = in.op == Op::Stmatrix || in.op == Op::Ldmatrix ? 16 : lane_bytes(in, i);
      r.address[lane] = static_cast<uint32_t>(m.address);
      r.used[lane] = true;
      ++r.lanes;
    } else if (m.space == Space::Global) {
      const Allocation* a = device().find(m.address);
      const uint64_t first = m.address / 128, last = (m.address + std::max(lane_bytes(in, i), 1) - 1) / 128;
      for (uint64_t line = first; line <= last; ++line) {
        const std::pair<uint64_t, std::string> entry{line * 128, a ? a->name : std::string("unknown")};
        // Lanes that touch the same line of the same allocation add it once.
        if (std::find(w.global_lines.begin(), w.global_lines.end(), entry) == w.global_lines.end())
          w.global_lines.push_back(entry);
      }
    }
  }
}

// Reading during a launch would close its block early, and later instructions would start a second
// trace with the same launch number.
const std::vector<Block_trace>& Trace_recorder::traces() {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [key, b] : open) {
    for (size_t warp = 0; warp < b.trace.warps.size(); ++warp)
      for (size_t k = 0; k < b.trace.warps[warp].size(); ++k) {
        Bank_request& r = b.shared_lanes[warp][k];
        if (!r.lanes) continue;
        Warp_instruction& w = b.trace.warps[warp][k];
        if (w.kind == Instruction_class::MatrixCopy) {
          // One request per 8 x 8 matrix.
          for (int j = 0; j < b.instructions[warp][k]->vec; ++j) {
            // Each matrix is costed as a request of its own and the wavefronts are summed; a
            // matrix without lanes adds nothing.
            const Bank_request m = matrix_rows(r, j);
            if (m.lanes) w.shared_wavefronts += shared_cost(m).wavefronts;
          }
        } else {
          w.shared_wavefronts = shared_cost(r).wavefronts;
        }
      }
    // The map's key order puts these by launch, then by block index. The traces pile up over
    // calls, so earlier ones stay available.
    finished.push_back(std::move(b.trace));
  }
  open.clear();
  return finished;
}

}  // namespace zemu::timing
