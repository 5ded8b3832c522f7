// One thread block of a launch running on the host: the state every concern of the interpreter
// reads and writes, and the member functions of each concern, defined in its own file:
//   execute.cpp       the thread loop, the dispatch through the operation table (opcodes.h),
//                     moves and control flow; the execution observer is called here
//   scalar.cpp        integer and floating-point arithmetic, comparisons, conversions
//   memory.cpp        the state spaces, loads and stores, definedness, races and alignment
//   async_copy.cpp    cp.async and its groups
//   mbarrier.cpp      mbarrier objects: init, arrive, try_wait, the arrive of a thread's cp.async copies
//   atomic.cpp        atomics and acquire loads on global memory, the cooperative grid's workspace
//   schedule.cpp      the block's scheduling loop, barriers, deadlock
//   collectives.cpp   shuffles, warp syncs, stmatrix and ldmatrix, and when a collective runs
//   wgmma.cpp         descriptors, the warpgroup MMA and its checks
//   counters.cpp      shared-memory bank counting and the launch report
//   device_printf.cpp vprintf
//   grid.cpp          the blocks of a launch on host threads
//
// The checks, each reported with kernel, block, thread, PTX line and address:
//  - global, shared and local accesses out of bounds, misaligned, or to freed memory;
//  - a value derived from memory nobody wrote that reaches global memory or an address (per byte
//    of memory, per register);
//  - shared-memory races, per byte, between threads that no barrier orders (vector clocks joined at
//    barriers);
//  - accesses to shared memory that an in-flight wgmma reads or a pending cp.async writes, and to the
//    accumulator or A registers of a wgmma before the wait_group that covers it, or written by the
//    thread after the last wgmma.fence;
//  - shared memory written through the generic proxy and read by wgmma without a fence.proxy.async
//    of the writer ordered before the read;
//  - collectives reached in divergence, with mismatched masks or differing descriptors; deadlock;
//  - setmaxnreg counts off the ISA's grid, raising by .dec or lowering by .inc, and an .inc that
//    waits for registers no warpgroup gives back (reported as the deadlock it is);
//  - mbarrier objects used before their init, initialised with a count outside 1..2^20-1, or
//    accessed by other instructions; a phase that never completes (a deadlock); mapa to a CTA
//    outside the one-CTA cluster;
//  - grid-wide: a block of a cooperative launch spinning on global memory that no other block
//    will change (a deadlock of the launch).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator.h"
#include "scalar.h"

namespace zemu {

// Generic windows of the shared and local state spaces: reserved, never handed out by the host.
struct Windows {
  static constexpr uint64_t kSize = 1u << 24;
  uint64_t shared_base;
  uint64_t local_base;
};
const Windows& windows();

struct Error {
  std::string text;
};

// What one byte of shared memory remembers for the race and proxy checks.
struct Granule {
  int32_t writer = -1;
  uint32_t write_clock = 0;
  uint32_t write_seq = 0;
  bool needs_proxy_fence = false;
  uint8_t pending_copies = 0;
  int32_t reader = -1;  // single last reader, or -2 with the read clocks in `readers`
  uint32_t read_clock = 0;
  int32_t readers = -1;
  int8_t mma_group = -1;  // last read by a wgmma of this warpgroup...
  uint32_t mma_seq = 0;   // ...numbered so
  bool mbarrier = false;  // part of an initialised mbarrier object
};

// An mbarrier object: its expected and pending arrival counts, the phase it is in, and per parity
// the join of the arrivers' clocks of the last phase of that parity that completed (what a
// successful try_wait of that parity acquires); the join of the current phase's arrivers.
struct Mbarrier {
  uint32_t expected = 0;
  uint32_t pending = 0;
  uint64_t phase = 0;
  std::vector<uint32_t> completed_join[2];
  std::vector<uint32_t> join;

  // The phase a try_wait of `parity` waits for: the current one when it has that parity, else the
  // one before, already complete (-1 on a fresh object: one before the first).
  int64_t waits_for(uint64_t parity) const {
    return static_cast<int64_t>(phase) - ((phase & 1) == (parity & 1) ? 0 : 1);
  }
};

// A wgmma.wait_group of one warpgroup: the MMAs up to `done_seq` have completed, observed by each
// thread at its clock `post_clock` (the wait ticks every waiter's clock).
struct Mma_wait {
  uint32_t done_seq;
  std::vector<uint32_t> post_clock;
};

struct Copy {
  uint32_t dst;
  uint64_t src;
  int bytes;
  int src_bytes;
};

enum class Wait : uint8_t { None, Collective, Barrier, Mbarrier };

// A thread's latest acquire load of global memory, for telling a spin that cannot end.
struct Spin {
  int pc = -1;
  uint64_t address = 0;
  uint32_t value = 0;
  uint32_t repeats = 0;
  bool counted = false;  // counted among the launch's spinning blocks
  uint64_t writes = 0;   // the launch's global writes when last looked at
  uint32_t stalled_checks = 0;
};

// What the blocks of a cooperative launch share: the workspace of its grid barrier, which the
// launch zeroes, and the counts that tell a grid-wide deadlock.
struct Cooperative_grid {
  uint64_t workspace = 0;
  std::atomic<int> live_blocks{0};
  std::atomic<int> spinning_blocks{0};
  std::atomic<uint64_t> global_writes{0};
  std::atomic<bool> failed{false};  // a block failed: the others stop instead of waiting for it
};
// The error of a block stopped because another failed; the launch reports the other's instead.
inline const char* const kStoppedByAnotherBlock = "stopped: another block of the cooperative launch failed";

struct Thread {
  uint32_t tid = 0;
  int pc = 0;
  bool done = false;
  Wait wait = Wait::None;
  int barrier = -1;
  uint32_t mbarrier = 0;  // the mbarrier a thread waits on (Wait::Mbarrier)
  Spin spin;
  uint64_t* r = nullptr;
  uint8_t* d = nullptr;
  std::vector<uint8_t> local, local_def, call_params;
  std::vector<Copy> uncommitted;
  std::deque<std::vector<Copy>> copy_groups;
  std::vector<int32_t> wgmma_uncommitted;  // locked slots of MMAs not yet in a group
  std::deque<std::vector<int32_t>> wgmma_groups;
  uint16_t* locked = nullptr;
  int locked_total = 0;
  // wgmma.fence count, and per register slot the count at its last write by the thread itself: a
  // slot written since the last fence has the current count.
  uint32_t fences_run = 0;
  uint32_t* written_at = nullptr;
  uint32_t* vc = nullptr;
  uint32_t write_seq = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fences;  // (write_seq, clock) at each proxy fence
  uint64_t instructions = 0;
  std::vector<uint32_t> site_counts;
};

constexpr uint32_t kNeverWritten = ~0u;

// The multiprocessor's 32-bit registers, and the count per thread a block of `threads` starts
// with: its even share, in the multiples of 8 that setmaxnreg moves, at most 256.
constexpr long kRegisterFile = 65536;
constexpr int launch_registers(int threads) {
  const int warps = (threads + 31) / 32;
  const long share = kRegisterFile / (32L * warps) / 8 * 8;
  return static_cast<int>(share < 256 ? share : 256);
}

struct Barrier_state {
  int expected = 0;
  int arrived = 0;           // threads
  bool whole_block = false;  // no thread count: every thread that has not exited
  // A counted barrier counts warps, 32 threads each, once every lane of a warp has arrived or
  // exited (and one has arrived): the lanes of each warp that have arrived, and the threads counted so.
  std::vector<uint32_t> arrived_lanes;
  int counted = 0;
  std::vector<uint32_t> join;
  std::vector<int> waiters;
};

struct Mma_range {
  uint32_t begin, end;  // shared addresses
};

// What an operation's executor leaves the thread at: the next instruction, or where the executor
// put it (a branch target, exited, waiting at a barrier or collective).
enum class Step : uint8_t { Next, Stay };

struct Block_runner {
  Device& device;
  const Module& module;
  const Entry& entry;
  const unsigned* grid;
  const unsigned* block_dim;
  uint64_t dynamic_shared;
  const uint8_t* params;
  bool checks;
  Execution_observer observer;

  unsigned ctaid[3] = {0, 0, 0};
  int nthreads = 0;
  uint64_t shared_size = 0;
  uint64_t dynamic_base = 0;
  std::vector<Thread> threads;
  std::vector<uint32_t> warp_lanes, exited_lanes;  // per warp: its lanes, and those that have exited
  std::vector<uint64_t> regs;
  std::vector<uint8_t> defs;
  std::vector<uint16_t> locks;
  std::vector<uint32_t> write_epochs;
  std::vector<uint32_t> clocks;
  std::vector<uint8_t> smem, smem_def;
  std::vector<Granule> granules;
  std::vector<std::vector<uint32_t>> read_vectors;
  Barrier_state barriers[16];
  std::unordered_map<uint32_t, Mbarrier> mbarriers;  // by shared address
  // A cooperative launch's grid-wide state (the workspace behind %envreg1/%envreg2), or none.
  Cooperative_grid* cooperative = nullptr;
  std::vector<Mma_range> inflight_mma;  // shared ranges read by MMAs whose group is pending
  std::vector<std::vector<int>> inflight_by_group;
  uint32_t mma_counter = 0;
  std::vector<std::deque<uint32_t>> pending_group_seq;  // per warpgroup: last MMA number of each pending group
  std::vector<uint32_t> uncommitted_seq;                // per warpgroup: last MMA number not yet in a group
  std::vector<std::vector<Mma_wait>> mma_waits;         // per warpgroup, in order
  std::vector<int> warpgroup_registers;                 // per warpgroup: registers per thread (setmaxnreg)
  std::unordered_map<uint64_t, Bank_request> bank_requests;
  Counters counters;
  std::string output;
  std::vector<std::string> errors;
  // The block's warnings (Device_config::hardware_tolerances): the first of each kind, by kind.
  std::map<std::string, std::string> warnings;
  void warn(const std::string& kind, const std::string& text) { warnings.emplace(kind, text); }
  std::unordered_map<const Allocation*, std::pair<uint64_t, uint64_t>> traffic;  // bytes requested
  // Per allocation, a bit per byte read and written, for the unique byte counts.
  std::unordered_map<const Allocation*, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> touched;
  std::string kernel_name;  // demangled, for the reports

  struct Resolved {
    Space space;
    uint64_t address;  // host address (global) or state-space offset
  };

  // A decoded wgmma matrix descriptor: start address and offsets in bytes, base offset, swizzle mode.
  struct Descriptor {
    uint32_t start, lbo, sbo, base_offset, mode;
  };

  Block_runner(Device& dev, const Module& m, const Entry& e, const unsigned* g, const unsigned* b, uint64_t dyn,
               const uint8_t* p, bool c)
      : device(dev), module(m), entry(e), grid(g), block_dim(b), dynamic_shared(dyn), params(p), checks(c),
        observer(dev.config.observer), kernel_name(demangled(e.name)) {
    nthreads = static_cast<int>(b[0] * b[1] * b[2]);
    const uint64_t static_end = kReservedShared + entry.static_shared_bytes;
    dynamic_base = (static_end + 1023) / 1024 * 1024;
    shared_size = dynamic_base + dynamic_shared;
    threads.resize(nthreads);
    regs.resize(static_cast<size_t>(nthreads) * entry.num_slots);
    defs.resize(regs.size());
    locks.resize(regs.size());
    write_epochs.resize(regs.size());
    clocks.resize(static_cast<size_t>(nthreads) * nthreads);
    smem.resize(shared_size);
    smem_def.resize(shared_size);
    granules.resize(shared_size);
    inflight_by_group.resize((nthreads + 127) / 128);
    pending_group_seq.resize(inflight_by_group.size());
    uncommitted_seq.resize(inflight_by_group.size());
    mma_waits.resize(inflight_by_group.size());
    warpgroup_registers.assign(inflight_by_group.size(), launch_registers(nthreads));
  }

  std::string where(const Thread& t, const Instr* in) const {
    std::ostringstream s;
    s << "kernel " << kernel_name << ", block (" << ctaid[0] << "," << ctaid[1] << "," << ctaid[2] << "), thread "
      << t.tid;
    if (in) s << ", PTX line " << in->line;
    return s.str();
  }

  [[noreturn]] void fail(const Thread& t, const Instr* in, const std::string& what, uint64_t address = 0,
                         bool has_address = false) {
    std::ostringstream s;
    s << what << " (" << where(t, in);
    if (has_address) s << ", address 0x" << std::hex << address;
    s << ")";
    throw Error{s.str()};
  }

  uint64_t special(const Thread& t, int code) const {
    const unsigned x = t.tid % block_dim[0], y = (t.tid / block_dim[0]) % block_dim[1],
                   z = t.tid / (block_dim[0] * block_dim[1]);
    switch (code) {
      case kTidX: return x;
      case kTidY: return y;
      case kTidZ: return z;
      case kNtidX: return block_dim[0];
      case kNtidY: return block_dim[1];
      case kNtidZ: return block_dim[2];
      case kCtaidX: return ctaid[0];
      case kCtaidY: return ctaid[1];
      case kCtaidZ: return ctaid[2];
      case kNctaidX: return grid[0];
      case kNctaidY: return grid[1];
      case kNctaidZ: return grid[2];
      case kLaneid: return t.tid % 32;
      case kWarpid: return t.tid / 32;
      // The driver's registers that hold a cooperative launch's grid workspace (0 otherwise).
      case kEnvreg1: return cooperative ? cooperative->workspace >> 32 : 0;
      case kEnvreg2: return cooperative ? cooperative->workspace & 0xffffffffu : 0;
      case kClusterCtarank: return 0;  // without cluster launches a cluster is the CTA alone
    }
    return 0;
  }

  uint64_t symbol_address(const Symbol& s) const {
    switch (s.space) {
      case Space::Shared: return s.external_shared ? dynamic_base : kReservedShared + s.address;
      default: return s.address;
    }
  }

  uint64_t value(const Thread& t, const Operand& op) const {
    switch (op.kind) {
      case Operand::Reg: return t.r[op.reg];
      case Operand::Imm: return static_cast<uint64_t>(op.imm);
      case Operand::SpecialReg: return special(t, static_cast<int>(op.imm));
      case Operand::Symbol: return symbol_address(entry.symbols[op.symbol]);
      default: return 0;
    }
  }

  bool defined(const Thread& t, const Operand& op) const { return op.kind != Operand::Reg || t.d[op.reg]; }
  void check_register(Thread& t, const Instr& in, int slot) {
    if (slot >= 0 && t.locked[slot])
      fail(t, &in, "register " + entry.slot_names[slot] + " is an operand of a wgmma whose group is still pending");
  }

  void check_locks(Thread& t, const Instr& in) {
    if (!t.locked_total) return;
    if (in.pred >= 0) check_register(t, in, in.pred);
    for (int i = 0; i < in.nops; ++i) {
      const Operand& op = in.ops[i];
      if (op.kind == Operand::Reg || (op.kind == Operand::Mem && op.reg >= 0)) check_register(t, in, op.reg);
      if (op.kind == Operand::Vec)
        for (int k = 0; k < op.vec_count; ++k) check_register(t, in, entry.vec_slots[op.vec_begin + k]);
    }
  }

  void set(Thread& t, const Operand& op, uint64_t v, bool def) { set_slot(t, op.reg, v, def); }
  // Every write of a register by the thread's own instructions (not by a wgmma) goes through here.
  void set_slot(Thread& t, int32_t slot, uint64_t v, bool def) {
    t.r[slot] = v;
    t.d[slot] = def;
    t.written_at[slot] = t.fences_run;
  }

  // Shared-memory race bookkeeping for one access by thread t.
  bool ordered(const Thread& t, int32_t other, uint32_t clock) const {
    return other < 0 || other == static_cast<int32_t>(t.tid) || clock <= t.vc[other];
  }

  static bool ordered_after(const uint32_t* vc, int32_t other, uint32_t clock) { return other < 0 || clock <= vc[other]; }

  Resolved resolve(Space space, uint64_t address) const {
    if (space != Space::Generic) return {space, address};
    const Windows& w = windows();
    if (address >= w.shared_base && address < w.shared_base + Windows::kSize) return {Space::Shared, address - w.shared_base};
    if (address >= w.local_base && address < w.local_base + Windows::kSize) return {Space::Local, address - w.local_base};
    return {Space::Global, address};
  }

  // ---- execute.cpp: the thread loop and the operations without a concern of their own.
  void run_thread(Thread& t);
  void observe(Thread& t, const Instr& in, bool guarded_off);
  void execute(Thread& t, const Instr& in);
  // Executors of the operation table (opcodes.h).
  Step exec_move(Thread& t, const Instr& in);
  Step exec_branch(Thread& t, const Instr& in);
  Step exec_exit(Thread& t, const Instr& in);
  Step exec_trap(Thread& t, const Instr& in);
  Step exec_nothing(Thread& t, const Instr& in);

  // ---- scalar.cpp: scalar semantics.
  uint64_t integer_op(const Instr& in, uint64_t a, uint64_t b, uint64_t c, Thread& t);
  float float_op(const Instr& in, float a, float b, float c, Thread& t);
  bool compare(const Instr& in, uint64_t a, uint64_t b);
  uint64_t convert(Thread& t, const Instr& in, uint64_t v);
  // Executors of the operation table (opcodes.h).
  Step exec_arithmetic(Thread& t, const Instr& in);
  Step exec_compare(Thread& t, const Instr& in);
  Step exec_select(Thread& t, const Instr& in);
  Step exec_bit_field_insert(Thread& t, const Instr& in);
  Step exec_convert(Thread& t, const Instr& in);

  // ---- memory.cpp: the memory model and its checks.
  uint64_t effective(Thread& t, const Instr& in, const Operand& op);
  Allocation* global_allocation(Thread& t, const Instr& in, uint64_t address, uint64_t bytes);
  std::string where_in_allocations(uint64_t address) const;
  // Accesses are aligned to their size (a vector's whole size, up to 16 bytes); partial copies
  // of odd sizes only to a byte.
  void check_alignment(Thread& t, const Instr& in, uint64_t address, uint64_t bytes, const char* space);
  void shared_access(Thread& t, const Instr& in, uint64_t offset, uint64_t bytes, bool write);
  // A race with thread `other`: a failure, or a warning under Device_config::hardware_tolerances.
  void race(Thread& t, const Instr& in, const std::string& what, int32_t other, uint64_t address);
  // Whether thread t is ordered after the completion of MMA `seq` of warpgroup `group`: after a
  // wait that completed it, by one of the waiters (itself, or through a barrier).
  bool ordered_after_mma(const Thread& t, int group, uint32_t seq) const;
  void record_read(const Thread& t, Granule& g);
  // Reads or writes `bytes` at an address of a state space. `value_def` is the definedness of the
  // stored value, and the return of a load's (all bytes defined). With `byte_def`, definedness is
  // per byte instead: a store takes it from there, a load leaves it there.
  bool access(Thread& t, const Instr& in, Resolved where, uint64_t bytes, uint8_t* data, bool write, bool value_def,
              bool count_banks = true, uint8_t* byte_def = nullptr);
  void load_store(Thread& t, const Instr& in);
  // Executors of the operation table (opcodes.h).
  Step exec_load_store(Thread& t, const Instr& in);
  Step exec_convert_address(Thread& t, const Instr& in);
  Step exec_proxy_fence(Thread& t, const Instr& in);
  Step exec_prefetch(Thread& t, const Instr& in);

  // ---- async_copy.cpp: asynchronous copies.
  void cp_async(Thread& t, const Instr& in);
  void complete_copies(Thread& t, const Instr& in, size_t keep);
  // Executors of the operation table (opcodes.h).
  Step exec_cp_async(Thread& t, const Instr& in);
  Step exec_cp_async_commit(Thread& t, const Instr& in);
  Step exec_cp_async_wait(Thread& t, const Instr& in);

  // ---- mbarrier.cpp: mbarrier objects.
  // The operand's shared address, checked to be an mbarrier object's place (in bounds, aligned).
  uint32_t mbarrier_address(Thread& t, const Instr& in, const Operand& op);
  // The initialised mbarrier at the operand's shared address.
  Mbarrier& mbarrier_at(Thread& t, const Instr& in, const Operand& op, uint32_t& address);
  // `count` arrivals of thread t on m, released with t's clock; completes the phase at zero.
  void mbarrier_arrive(Thread& t, Mbarrier& m, uint32_t address, uint32_t count);
  // Executors of the operation table (opcodes.h).
  Step exec_mbarrier(Thread& t, const Instr& in);
  Step exec_cp_async_mbarrier_arrive(Thread& t, const Instr& in);
  Step exec_map_shared_cluster(Thread& t, const Instr& in);

  // ---- atomic.cpp: atomics, acquire loads and the grid barrier's spin.
  // A 32-bit word of global memory for a host atomic: checked in bounds and aligned, its
  // definedness bytes, and whether all four are defined.
  struct Global_word {
    Allocation* allocation;
    uint32_t* word;
    uint8_t* definedness;
    bool defined;
  };
  Global_word global_word(Thread& t, const Instr& in, uint64_t address);
  // ld.relaxed/.acquire of a 32-bit global word: a host atomic, since another block may write it.
  void strong_load(Thread& t, const Instr& in, uint64_t address);
  // An acquire load of global memory in the spin of a cooperative launch's grid barrier: lets the
  // other blocks run, and fails the launch when no block left will change what it reads.
  void acquire_load_spin(Thread& t, const Instr& in, uint64_t address, uint32_t value);
  // Executors of the operation table (opcodes.h).
  Step exec_atomic(Thread& t, const Instr& in);

  // ---- schedule.cpp: scheduling and barriers.
  void run(unsigned bx, unsigned by, unsigned bz);
  [[noreturn]] void deadlock();
  void barrier(Thread& t, const Instr& in);
  // Warp w's arrival is recorded once each of its lanes has arrived or exited.
  void count_warp_arrival(Barrier_state& b, int w);
  static bool complete(const Barrier_state& b);
  // A thread that exits no longer counts for the barriers that wait for the whole block, nor
  // holds up its warp's arrival at a counted one.
  void exited(const Thread& t);
  void release(Barrier_state& b);
  // Executors of the operation table (opcodes.h).
  Step exec_barrier(Thread& t, const Instr& in);

  // ---- collectives.cpp: warp collectives.
  // Executes the collectives whose participants have all arrived; returns whether any did.
  bool resolve_collectives();
  static bool warp_level(Op op);
  bool warpgroup_ready(int g);
  // The member lanes `members` all run this shfl.sync: each must name the same mask, which must
  // hold no exited lane.
  void shuffle(Thread** lanes, int n, uint32_t members, const Instr& in);
  // vote.sync.any / .all .pred and .ballot.b32 over the member lanes, with the shuffle's mask checks.
  void vote(Thread** lanes, int n, uint32_t members, const Instr& in);
  // The member mask every member lane names (its last operand), checked to be the same in all and
  // to hold no exited lane; `what` names the instruction in the report.
  uint32_t member_mask(Thread** lanes, int n, uint32_t members, const Instr& in, const char* what);
  void warp_sync(Thread** lanes, int n, uint32_t members, const Instr& in);
  void elect(Thread** lanes, int n, uint32_t members, const Instr& in);
  // stmatrix / ldmatrix .m8n8 .b16: lanes 8j..8j+7 give the row addresses of matrix j; register j
  // of lane l holds row l/4, columns 2(l%4) and 2(l%4)+1.
  void matrix_copy(Thread** lanes, int n, const Instr& in);
  // setmaxnreg: whether the register file has room for warpgroup g's .inc, and the change itself.
  bool registers_available(int g, const Instr& in) const;
  void reconfigure_registers(int g, const Instr& in);
  // Executors of the operation table (opcodes.h).
  Step exec_collective(Thread& t, const Instr& in);

  // ---- wgmma.cpp: the warpgroup MMA unit.
  static Descriptor decode(uint64_t d);
  // Shared address of element (mn, k) of a 16-bit operand described by `d`.
  static uint32_t operand_address(const Descriptor& d, int mn, int k, bool mn_major);
  void warpgroup_collective(int g, const Instr& in);
  void retire_mma_ranges(int g, size_t keep);
  void mma(int g, Thread** wg, const Instr& in);
  // Registers the threads wrote after the last wgmma.fence must not be the accumulators or the A
  // fragment of a wgmma (the fence orders the threads' register accesses before the MMA's).
  void check_fenced_operands(Thread** wg, const Instr& in, bool a_in_registers);
  // The MMA's read of shared address `addr`: ordered after its last generic write, which the writer
  // must have fenced for the async proxy before the read.
  // The MMA is issued once the whole warpgroup has arrived, so it is ordered after whatever any of
  // its threads is ordered after: `joined` is the join of their clocks.
  void mma_read_check(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr);
  void mma_read_check_byte(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr);

  // ---- counters.cpp: counters.
  void bank_record(Thread& t, const Instr& in, uint64_t offset, int bytes);
  // Wavefronts of one warp request: lanes are served in phases of 128 bytes; in a phase, the
  // busiest bank's count of distinct 4-byte words.
  void count_bank_request(const Bank_request& r);

  // ---- device_printf.cpp: device printf.
  void vprintf(Thread& t, const Instr& in);
  // Executors of the operation table (opcodes.h).
  Step exec_vprintf(Thread& t, const Instr& in);
};

}  // namespace zemu
