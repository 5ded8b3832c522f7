// What each warp of a block does, in order: the warp-wide instructions of an emulated run, built
// from the execution observer, with what a timing model charges them for. It observes the
// interpreter and never changes what it computes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulator.h"

namespace zemu::timing {

// The units that execute an instruction, as a timing model tells them apart: the enumerator and
// its name in a trace. Each operation's row in opcodes.h names its class.
#define ZEMU_INSTRUCTION_CLASSES(X)                                                                  \
  X(Integer, "integer")  /* integer and predicate arithmetic, comparisons, selection, address conversion */ \
  X(Float, "float")      /* FP32/FP64 add, multiply, fma, min/max */                                 \
  X(Special, "special")  /* ex2, lg2, rcp: the multi-function unit */                                \
  X(Conversion, "conversion")                                                                        \
  X(Move, "move")                                                                                    \
  X(Branch, "branch")    /* bra, ret, exit, trap */                                                  \
  X(GlobalLoad, "global load")                                                                       \
  X(GlobalStore, "global store")                                                                     \
  X(GlobalPrefetch, "global prefetch")  /* prefetch.global.L2: the line into L2, nothing back */     \
  X(SharedLoad, "shared load")                                                                       \
  X(SharedStore, "shared store")                                                                     \
  X(LocalAccess, "local")                                                                            \
  X(ParamLoad, "param")                                                                              \
  X(AsyncCopy, "cp.async")                                                                           \
  X(AsyncCommit, "cp.async commit")                                                                  \
  X(AsyncWait, "cp.async wait")                                                                      \
  X(Barrier, "barrier")  /* bar.sync, bar.arrive */                                                  \
  X(Mbarrier, "mbarrier")  /* mbarrier init, arrive, try_wait */                                   \
  X(Fence, "fence")      /* fence.proxy.async, membar */                                             \
  X(Shuffle, "shuffle")  /* shfl.sync, vote.sync, bar.warp.sync */                                   \
  X(MatrixCopy, "matrix copy")  /* stmatrix, ldmatrix */                                             \
  X(WgmmaFence, "wgmma fence")                                                                       \
  X(WgmmaMma, "wgmma")                                                                               \
  X(WgmmaCommit, "wgmma commit")                                                                     \
  X(WgmmaWait, "wgmma wait")                                                                         \
  X(Printf, "printf")

enum class Instruction_class : uint8_t {
#define ZEMU_CLASS_ENUMERATOR(name, text) name,
  ZEMU_INSTRUCTION_CLASSES(ZEMU_CLASS_ENUMERATOR)
#undef ZEMU_CLASS_ENUMERATOR
};

// The class of an instruction whose memory operand lies in `space` (generic addresses resolved),
// by its row of the operation table.
Instruction_class classify(const Instr& in, Space space);
const char* class_name(Instruction_class c);

// One instruction of one warp: the lanes that issued it together (the lanes of the warp that
// reached this instruction for the same time), and its costs.
struct Warp_instruction {
  int pc = 0;
  int line = 0;  // PTX line
  Op op = Op::Mov;
  Instruction_class kind = Instruction_class::Integer;
  uint32_t active_lanes = 0;  // issued, guard true
  uint32_t guarded_off = 0;   // issued, guard false
  std::vector<int32_t> sources, destinations;  // register slots, for a scoreboard
  // Memory: shared-memory wavefronts (loads, stores, cp.async fills), and the 128-byte lines of
  // global memory (loads, stores, cp.async sources) with the allocation each belongs to.
  uint64_t shared_wavefronts = 0;
  std::vector<std::pair<uint64_t, std::string>> global_lines;
  // cp.async.wait_group and wgmma.wait_group: the groups left pending.
  int pending_groups = 0;
  // wgmma: N, A from registers (RS) or shared memory (SS), and the operand bytes read from shared memory.
  int wgmma_n = 0;
  bool wgmma_rs = false;
  uint32_t wgmma_shared_bytes = 0;
  // bar.sync / bar.arrive: barrier id, participating threads (0: the whole block), arrive or sync.
  int barrier_id = -1;
  int barrier_threads = 0;
  bool barrier_arrive = false;
  // mbarrier init, arrive, try_wait and cp.async.mbarrier.arrive: the object's shared address; the
  // phase arrived in or waited for (Issued_instruction::mbarrier_phase); init: the expected arrivals;
  // arrive: the arrivals of each lane (cp.async.mbarrier.arrive: 1, or 0 without .noinc, whose
  // arrive only holds the phase until the copies land).
  uint32_t mbarrier = 0;
  int64_t mbarrier_phase = -1;
  uint32_t mbarrier_count = 0;
};

struct Block_trace {
  size_t launch = 0;  // index of the launch on the device since it was last reset
  std::string kernel;
  unsigned block[3] = {0, 0, 0};
  unsigned threads = 0;
  std::vector<std::vector<Warp_instruction>> warps;
};

// Records the blocks it is asked for, by linear block index (x fastest), of every launch while it
// is the device's observer. Install with observer(); read traces() after the launches.
struct Trace_recorder {
  std::set<uint64_t> blocks;  // which blocks of a launch to record
  Execution_observer observer();
  const std::vector<Block_trace>& traces();

  // The recording, one entry per block being recorded, keyed by launch and block index.
  struct Open_block {
    Block_trace trace;
    std::vector<std::map<std::pair<int, int>, size_t>> index;  // per warp: (pc, occurrence) -> instruction
    std::vector<std::map<int, int>> occurrences;                // per thread: pc -> times issued
    std::vector<std::vector<Bank_request>> shared_lanes;        // per warp instruction: its lanes' shared addresses
    std::vector<std::vector<const Instr*>> instructions;       // per warp instruction: what it is
    // Per thread: the pc of the acquire load it spins on (-1: none). The spin's repeats are left
    // out of the trace; the grid-wide wait they stand for is the chip layer's to time.
    std::vector<int> spinning_at;
  };
  std::mutex mutex;
  std::map<std::pair<size_t, uint64_t>, Open_block> open;
  std::vector<Block_trace> finished;
  static void issued(void* self, const Issued_instruction& instruction);
  void record(const Issued_instruction& instruction);
};

}  // namespace zemu::timing
