// Executes a grid of one PTX entry on the CPU. Every thread has its own program counter; threads
// run until they reach a collective (shuffle, matrix store/load, warpgroup MMA and its fences) or a
// barrier, and a collective executes once all its participants are there. Blocks of a grid run on
// several host threads.
//
// The checks, each reported with kernel, block, thread, PTX line and address:
//  - global, shared and local accesses out of bounds, misaligned, or to freed memory;
//  - a value derived from memory nobody wrote that reaches global memory or an address;
//  - shared-memory races between threads that no barrier orders (vector clocks joined at barriers);
//  - accesses to shared memory that an in-flight wgmma reads or a pending cp.async writes, and to the
//    accumulator or A registers of a wgmma before the wait_group that covers it;
//  - shared memory written through the generic proxy and read by wgmma without a fence.proxy.async
//    of the writer ordered before the read;
//  - collectives reached in divergence, with mismatched masks or differing descriptors; deadlock.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <sched.h>
#include <sys/mman.h>

#include "emulator.h"

namespace zemu {

namespace {

// The host's rounding mode set to an instruction's directed rounding (.rz, .rm, .rp) while it
// computes; the round-to-nearest modifiers and none leave it as it is.
struct Rounding {
  // Set when the constructor changed the mode, and the destructor restores only then. `saved`
  // means nothing while this is false.
  bool directed = false;
  int saved = 0;
  explicit Rounding(Round r) {
    // FE_UPWARD is also what falls out for modifiers that are not directed; that value is unused
    // because `directed` guards the call that installs it.
    const int mode = r == kRz ? FE_TOWARDZERO : r == kRm ? FE_DOWNWARD : FE_UPWARD;
    directed = r == kRz || r == kRm || r == kRp;
    if (directed) saved = std::fegetround(), std::fesetround(mode);
  }
  ~Rounding() {
    if (directed) std::fesetround(saved);
  }
  // A copy would restore the saved mode a second time, at the end of some other scope, so copying
  // is ruled out.
  Rounding(const Rounding&) = delete;
  Rounding& operator=(const Rounding&) = delete;
};

// Generic windows of the shared and local state spaces: reserved, never handed out by the host.
struct Windows {
  // Global addresses are plain host addresses, so `resolve` tells the state space of a generic
  // address by range alone. That works only because the host can place nothing in these two
  // windows while the reservation stands.
  uint64_t shared_base;
  uint64_t local_base;
  static constexpr uint64_t kSize = 1u << 24;
  Windows() {
    // Three windows are reserved to get two aligned ones, since rounding up loses less than one.
    // With kSize 0x1000000 and a mapping at 0x7f0000001000, the base becomes 0x7f0001000000 and
    // the second window ends at 0x7f0003000000, still inside the mapping's end of 0x7f0003001000.
    void* p = mmap(nullptr, 3 * kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const uint64_t base = (reinterpret_cast<uint64_t>(p) + kSize - 1) / kSize * kSize;
    shared_base = base;
    local_base = base + kSize;
  }
};

// One static instance serves all host threads, and C++ initialises it once even if several workers
// call this together. A generic address therefore resolves the same way in every block.
const Windows& windows() {
  static const Windows w;
  return w;
}

template <typename To, typename From>
inline To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &v, sizeof(To));
  return t;
}
inline float as_f32(uint64_t bits) { return bits_as<float>(static_cast<uint32_t>(bits)); }
inline uint64_t f32_bits(float f) { return bits_as<uint32_t>(f); }
inline double as_f64(uint64_t bits) { return bits_as<double>(bits); }
inline uint64_t f64_bits(double f) { return bits_as<uint64_t>(f); }
// The sign survives the flush: a subnormal negative input gives -0, not +0, which matters to later
// divisions and to the min and max of zeros.
inline float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }

float bf16_to_f32(uint16_t h) { return as_f32(static_cast<uint64_t>(h) << 16); }
// Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept bit. The
// tie 0x3f808000 has an even kept half and sums to 0x3f80ffff, giving 0x3f80; the tie 0x3f818000
// is odd and sums to 0x3f820000, giving 0x3f82. A finite value that rounds past the largest bf16
// carries into the exponent and becomes infinity, as 0x7f7fffff does.
uint16_t f32_to_bf16(float f) {
  const uint32_t b = static_cast<uint32_t>(f32_bits(f));
  // NaNs leave before the rounding sum takes effect because the carry could run through the
  // exponent into the sign: 0x7fffffff would come out as 0x8000, which is -0.
  if (std::isnan(f)) return 0x7fc0;
  return static_cast<uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}
float f16_to_f32(uint16_t h) {
  _Float16 v;
  std::memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
uint16_t f32_to_f16(float f) {
  const _Float16 v = static_cast<_Float16>(f);
  uint16_t h;
  std::memcpy(&h, &v, 2);
  return h;
}

// Ones in the low bits that a value of type `t` occupies. Eight bytes and wider are a separate
// case because shifting a 64-bit value by 64 is undefined in C++.
uint64_t width_mask(Type t) {
  const int b = type_bytes(t);
  return b >= 8 ? ~0ull : ((1ull << (8 * b)) - 1);
}
// Flips the sign bit and subtracts its weight, which spreads it through the upper bits. For eight
// bits, 0xf0 ^ 0x80 is 0x70, and 0x70 - 0x80 is -16. Bits above the type's width are dropped
// first, so the caller may pass a register with anything in them.
int64_t sign_extend(uint64_t v, Type t) {
  const int bits = 8 * type_bytes(t);
  if (bits >= 64) return static_cast<int64_t>(v);
  const uint64_t m = 1ull << (bits - 1);
  v &= (1ull << bits) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

// Thrown by `fail` and `deadlock` to abandon a block from any depth; `run_grid` catches it and
// files the text under the block's index.
struct Error {
  std::string text;
};

// What one byte of shared memory remembers for the race and proxy checks.
struct Granule {
  // Thread of the last write, or -1 while the byte is unwritten in this block. The clock next to
  // it is that thread's own clock at the write, and `write_seq` its running count of written
  // bytes, which is what proxy fences are compared with.
  int32_t writer = -1;
  uint32_t write_clock = 0;
  uint32_t write_seq = 0;
  bool needs_proxy_fence = false;
  // A cp.async raises this when it is issued and the wait that completes it lowers it again. Any
  // other access while it is non-zero is an error.
  uint8_t pending_copies = 0;
  int32_t reader = -1;  // single last reader, or -2 with the read clocks in `readers`
  // Valid while `reader` names a single thread. Once two unordered threads have read the byte,
  // `readers` indexes Block_runner::read_vectors instead. A write sets `reader` back to -1, which
  // drops both forms.
  uint32_t read_clock = 0;
  int32_t readers = -1;
  int8_t mma_group = -1;  // last read by a wgmma of this warpgroup...
  uint32_t mma_seq = 0;   // ...numbered so
};

// A wgmma.wait_group of one warpgroup: the MMAs up to `done_seq` have completed, observed by each
// thread at its clock `post_clock` (the wait ticks every waiter's clock).
struct Mma_wait {
  uint32_t done_seq;
  std::vector<uint32_t> post_clock;
};

// A cp.async that has been issued but not carried out. The first `src_bytes` come from global
// memory when the copy completes and the rest of `bytes` is filled with zeros.
struct Copy {
  uint32_t dst;
  uint64_t src;
  int bytes;
  int src_bytes;
};

// What stops a thread. At a Collective its `pc` still points at the instruction, which
// `resolve_collectives` runs before it advances the thread; at a Barrier `pc` has already moved
// past it.
enum class Wait : uint8_t { None, Collective, Barrier };

struct Thread {
  uint32_t tid = 0;
  int pc = 0;
  bool done = false;
  Wait wait = Wait::None;
  int barrier = -1;
  // `r`, `d`, `locked`, `written_at` and `vc` point into arrays owned by Block_runner, at this
  // thread's row. Those arrays get their size in the constructor and keep it, so the pointers stay
  // valid for the whole block.
  uint64_t* r = nullptr;
  uint8_t* d = nullptr;
  std::vector<uint8_t> local, local_def, call_params;
  // Copies issued since the last commit. A commit moves them as one group to the back of
  // `copy_groups`, and waits retire groups from the front, so the oldest finish first.
  std::vector<Copy> uncommitted;
  std::deque<std::vector<Copy>> copy_groups;
  std::vector<int32_t> wgmma_uncommitted;  // locked slots of MMAs not yet in a group
  std::deque<std::vector<int32_t>> wgmma_groups;
  // A count per register slot rather than a flag: chained MMAs lock the same accumulator several
  // times, and it becomes usable when the last group that holds it is waited for. `locked_total`
  // is the sum of the counts and lets `check_locks` return at once in the common case.
  uint16_t* locked = nullptr;
  int locked_total = 0;
  // wgmma.fence count, and per register slot the count at its last write by the thread itself: a
  // slot written since the last fence has the current count.
  uint32_t fences_run = 0;
  uint32_t* written_at = nullptr;
  // Vector clock with one entry per thread of the block: how far this thread is ordered after each
  // of the others. Its own entry ticks at barriers, warp syncs and MMA waits.
  uint32_t* vc = nullptr;
  uint32_t write_seq = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fences;  // (write_seq, clock) at each proxy fence
  uint64_t instructions = 0;
  // How often the thread has executed each shared-memory instruction; `bank_record` uses it to
  // pair the lanes of a warp.
  std::vector<uint32_t> site_counts;
};

// `fences_run` starts at 0, so a zero-filled `written_at` would make untouched registers look
// written since the last fence. This value stands apart from the counts that fences produce.
constexpr uint32_t kNeverWritten = ~0u;

struct Barrier_state {
  // For a counted barrier, the thread count named by the instruction. For a whole-block one, the
  // threads still running at the first arrival, less those that exit while it is pending.
  int expected = 0;
  int arrived = 0;           // threads
  bool whole_block = false;  // no thread count: every thread that has not exited
  // A counted barrier counts warps, 32 threads each, once every non-exited thread of a warp has
  // arrived: the threads of each warp that have, and the threads counted so.
  std::vector<int> warp_arrivals;
  int counted = 0;
  // Join of the arrivals' vector clocks, handed to the waiters on release. `waiters` holds only
  // threads at a bar.sync; a bar.arrive adds its clock but the thread goes on.
  std::vector<uint32_t> join;
  std::vector<int> waiters;
};

// The addresses with which the lanes of one warp executed one instruction, indexed by lane. `used`
// marks the lanes that took part and `lanes` counts them.
struct Bank_request {
  int line = 0;
  int lanes = 0;
  int bytes = 0;
  uint32_t address[32];
  bool used[32];
};

struct Mma_range {
  uint32_t begin, end;  // shared addresses
};

// Simulates blocks one after another on one host thread. `run` resets the state of a block and
// then alternates between `run_thread`, which advances each thread until it waits, and
// `resolve_collectives`, which executes what the waiting threads have reached together. The big
// arrays are allocated once and reused by every block, while `counters` and `traffic` add up over
// all blocks the runner handles, until `run_grid` merges them.
struct Block_runner {
  Device& device;
  const Module& module;
  const Entry& entry;
  const unsigned* grid;
  const unsigned* block_dim;
  uint64_t dynamic_shared;
  const uint8_t* params;
  bool checks;

  unsigned ctaid[3] = {0, 0, 0};
  int nthreads = 0;
  uint64_t shared_size = 0;
  // Shared offset where the dynamic part begins. Offsets below kReservedShared are out of bounds;
  // the static variables lie between the two.
  uint64_t dynamic_base = 0;
  std::vector<Thread> threads;
  std::vector<int> live_lanes;  // non-exited threads of each warp
  std::vector<uint64_t> regs;
  std::vector<uint8_t> defs;
  std::vector<uint16_t> locks;
  std::vector<uint32_t> write_epochs;
  std::vector<uint32_t> clocks;
  std::vector<uint8_t> smem, smem_def;
  std::vector<Granule> granules;
  // Read clocks of bytes that several unordered threads have read. Entries hold clock + 1 so that
  // 0 can mean no read. Granules refer to them by index, so the list only grows until the next
  // block clears it.
  std::vector<std::vector<uint32_t>> read_vectors;
  Barrier_state barriers[16];
  std::vector<Mma_range> inflight_mma;  // shared ranges read by MMAs whose group is pending
  // Per warpgroup, indices into `inflight_mma` in order of issue, with -1 after each committed
  // group.
  std::vector<std::vector<int>> inflight_by_group;
  uint32_t mma_counter = 0;
  std::vector<std::deque<uint32_t>> pending_group_seq;  // per warpgroup: last MMA number of each pending group
  std::vector<uint32_t> uncommitted_seq;                // per warpgroup: last MMA number not yet in a group
  std::vector<std::vector<Mma_wait>> mma_waits;         // per warpgroup, in order
  // Requests that not all 32 lanes of a warp have joined yet. `run` counts the leftovers at the
  // end of a block.
  std::unordered_map<uint64_t, Bank_request> bank_requests;
  Counters counters;
  std::string output;
  std::vector<std::string> errors;
  std::unordered_map<const Allocation*, std::pair<uint64_t, uint64_t>> traffic;

  Block_runner(Device& dev, const Module& m, const Entry& e, const unsigned* g, const unsigned* b, uint64_t dyn,
               const uint8_t* p, bool c)
      : device(dev), module(m), entry(e), grid(g), block_dim(b), dynamic_shared(dyn), params(p), checks(c) {
    nthreads = static_cast<int>(b[0] * b[1] * b[2]);
    const uint64_t static_end = kReservedShared + entry.static_shared_bytes;
    // The dynamic part starts at the next multiple of 1024: if the static part ends at 1500, it
    // starts at 2048.
    dynamic_base = (static_end + 1023) / 1024 * 1024;
    shared_size = dynamic_base + dynamic_shared;
    threads.resize(nthreads);
    regs.resize(static_cast<size_t>(nthreads) * entry.num_slots);
    defs.resize(regs.size());
    locks.resize(regs.size());
    write_epochs.resize(regs.size());
    // A full clock vector per thread, so this grows with the square of the block size: 1024
    // threads need about a million entries.
    clocks.resize(static_cast<size_t>(nthreads) * nthreads);
    smem.resize(shared_size);
    smem_def.resize(shared_size);
    granules.resize(shared_size);
    // Rounded up, so a block of 130 threads gets two entries. A warpgroup instruction reached in
    // the partial second group is then reported by `warpgroup_collective`.
    inflight_by_group.resize((nthreads + 127) / 128);
    pending_group_seq.resize(inflight_by_group.size());
    uncommitted_seq.resize(inflight_by_group.size());
    mma_waits.resize(inflight_by_group.size());
  }

  // ---- reporting ----
  std::string where(const Thread& t, const Instr* in) const {
    std::ostringstream s;
    s << "kernel " << entry.name << ", block (" << ctaid[0] << "," << ctaid[1] << "," << ctaid[2] << "), thread "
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

  // ---- operands ----
  uint64_t special(const Thread& t, int code) const {
    // Threads are numbered with x fastest, then y, then z: in a block of 16 x 4 x 1, thread 37 has
    // x = 5 and y = 2.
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
    }
    return 0;
  }
  uint64_t symbol_address(const Symbol& s) const {
    switch (s.space) {
      // Every extern shared array resolves to the same start of the dynamic area, whatever its own
      // address field says, so several of them in one entry overlap.
      case Space::Shared: return s.external_shared ? dynamic_base : kReservedShared + s.address;
      default: return s.address;
    }
  }
  // Returns the raw 64-bit contents of a register, without masking to the instruction's type;
  // narrowing is left to the operation that uses the value.
  uint64_t value(const Thread& t, const Operand& op) const {
    switch (op.kind) {
      case Operand::Reg: return t.r[op.reg];
      case Operand::Imm: return static_cast<uint64_t>(op.imm);
      case Operand::SpecialReg: return special(t, static_cast<int>(op.imm));
      case Operand::Symbol: return symbol_address(entry.symbols[op.symbol]);
      default: return 0;
    }
  }
  // Immediates, symbols and special registers count as defined; only registers can carry an
  // undefined value.
  bool defined(const Thread& t, const Operand& op) const { return op.kind != Operand::Reg || t.d[op.reg]; }
  void check_register(Thread& t, const Instr& in, int slot) {
    // A negative slot is a discarded vector element or an absent base register and has nothing to
    // lock.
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
  // The `def` flag carries the definedness of the sources into the destination. An undefined value
  // may move through registers, shared and local memory without complaint, and is reported when it
  // becomes an address or reaches global memory.
  void set(Thread& t, const Operand& op, uint64_t v, bool def) { set_slot(t, op.reg, v, def); }
  // Every write of a register by the thread's own instructions (not by a wgmma) goes through here.
  void set_slot(Thread& t, int32_t slot, uint64_t v, bool def) {
    t.r[slot] = v;
    t.d[slot] = def;
    // Stamps the write with the number of wgmma.fence seen so far, which `check_fenced_operands`
    // compares later. `mma` writes its results straight into `r` for this reason: through here, a
    // chained MMA would look unfenced.
    t.written_at[slot] = t.fences_run;
  }

  // ---- memory ----
  struct Resolved {
    Space space;
    uint64_t address;  // host address (global) or state-space offset
  };
  // Register or symbol plus the immediate offset, with wrap-around in 64 bits, so a negative
  // offset subtracts. An operand with neither register nor symbol is an absolute address.
  uint64_t effective(Thread& t, const Instr& in, const Operand& op) {
    uint64_t base = 0;
    if (op.reg >= 0) {
      if (checks && !t.d[op.reg]) fail(t, &in, "address computed from a value nobody wrote");
      base = t.r[op.reg];
    } else if (op.symbol >= 0) {
      base = symbol_address(entry.symbols[op.symbol]);
    }
    return base + static_cast<uint64_t>(op.imm);
  }
  // Turns a generic address into a window offset or, outside both windows, a global address.
  // Addresses of any named space pass through unchanged, so callers can use it on every access.
  Resolved resolve(Space space, uint64_t address) const {
    if (space != Space::Generic) return {space, address};
    const Windows& w = windows();
    if (address >= w.shared_base && address < w.shared_base + Windows::kSize) return {Space::Shared, address - w.shared_base};
    if (address >= w.local_base && address < w.local_base + Windows::kSize) return {Space::Local, address - w.local_base};
    return {Space::Global, address};
  }
  Allocation* global_allocation(Thread& t, const Instr& in, uint64_t address, uint64_t bytes) {
    Allocation* a = device.find(address);
    // The whole access must lie in the one allocation that holds its first byte; running over into
    // a neighbour is out of bounds too.
    if (!a || address + bytes > a->base + a->size) fail(t, &in, "out-of-bounds global access", address, true);
    if (a->freed) fail(t, &in, "access to freed global memory", address, true);
    return a;
  }
  // Accesses are aligned to their size (a vector's whole size, up to 16 bytes); partial copies
  // of odd sizes only to a byte.
  void check_alignment(Thread& t, const Instr& in, uint64_t address, uint64_t bytes, const char* space) {
    // `bytes & (bytes - 1)` is zero for powers of two. A 16-byte access needs an address divisible
    // by 16, while a 12-byte partial copy may start at any byte.
    const uint64_t align = (bytes & (bytes - 1)) == 0 ? bytes : 1;
    if (address % align != 0) fail(t, &in, std::string("misaligned ") + space + " access", address, true);
  }

  // Shared-memory race bookkeeping for one access by thread t.
  bool ordered(const Thread& t, int32_t other, uint32_t clock) const {
    // The access at `clock` of thread `other` comes before everything `t` does now if t has learnt
    // of that clock. Say thread 3 writes at clock 1 and both then pass a barrier: t's entry for 3
    // is 1, so the write is ordered. A write by thread 3 after that barrier carries clock 2 and is
    // not.
    return other < 0 || other == static_cast<int32_t>(t.tid) || clock <= t.vc[other];
  }
  static bool ordered_after(const uint32_t* vc, int32_t other, uint32_t clock) { return other < 0 || clock <= vc[other]; }
  // Checks and records an access byte by byte, so accesses of different widths that overlap are
  // still compared. The checks precede the updates, since a write overwrites the history that they
  // need. Reads need an order after the last write; writes need it after the last write, every
  // recorded read and the last MMA read.
  void shared_access(Thread& t, const Instr& in, uint64_t offset, uint64_t bytes, bool write) {
    if (!checks) return;
    for (uint64_t a = offset; a < offset + bytes; ++a) {
      Granule& g = granules[a];
      if (g.pending_copies)
        fail(t, &in, "shared memory accessed while a cp.async to it is pending", a, true);
      if (!ordered(t, g.writer, g.write_clock))
        fail(t, &in, std::string("shared-memory race: ") + (write ? "write" : "read") + " after an unordered write by thread " +
                         std::to_string(g.writer), a, true);
      if (write) {
        if (g.reader == -2) {
          const std::vector<uint32_t>& rc = read_vectors[g.readers];
          // Stored clocks are one higher than the real ones, hence the test for non-zero and the
          // subtraction.
          for (int o = 0; o < nthreads; ++o)
            if (rc[o] && !ordered(t, o, rc[o] - 1))
              fail(t, &in, "shared-memory race: write after an unordered read by thread " + std::to_string(o), a, true);
        } else if (!ordered(t, g.reader, g.read_clock)) {
          fail(t, &in, "shared-memory race: write after an unordered read by thread " + std::to_string(g.reader), a, true);
        }
        // This covers MMAs that no wait has finished. The following check covers the ones that
        // have been waited for, by threads that have not synchronised with any of the waiters yet.
        for (const Mma_range& m : inflight_mma)
          if (a >= m.begin && a < m.end)
            fail(t, &in, "shared memory written while a wgmma that reads it is in flight", a, true);
        if (g.mma_group >= 0 && !ordered_after_mma(t, g.mma_group, g.mma_seq))
          fail(t, &in, "shared-memory race: write after a wgmma read of warpgroup " + std::to_string(g.mma_group) +
                           " that no wait and barrier order before it", a, true);
        // The write is ordered after all earlier readers, so later accesses need comparing with
        // this write alone and the read history can go.
        g.mma_group = -1;
        g.writer = static_cast<int32_t>(t.tid);
        g.write_clock = t.vc[t.tid];
        g.write_seq = ++t.write_seq;
        g.needs_proxy_fence = true;
        g.reader = -1;
      } else {
        record_read(t, g);
      }
    }
  }
  // Whether thread t is ordered after the completion of MMA `seq` of warpgroup `group`: after a
  // wait that completed it, by one of the waiters (itself, or through a barrier).
  bool ordered_after_mma(const Thread& t, int group, uint32_t seq) const {
    const std::vector<Mma_wait>& waits = mma_waits[group];
    // `waits` is sorted by `done_seq`, because MMA numbers grow with time and groups retire in
    // order. The first entry that reaches `seq` is the earliest wait that completed that MMA; with
    // waits done up to 4 and 7, MMA 5 is found at the second.
    auto w = std::lower_bound(waits.begin(), waits.end(), seq,
                              [](const Mma_wait& x, uint32_t s) { return x.done_seq < s; });
    if (w == waits.end()) return false;
    for (int i = 0; i < 128; ++i)
      if (t.vc[group * 128 + i] >= w->post_clock[i]) return true;
    return false;
  }
  // Keeps a single reader as long as each new one is ordered after the previous: a write ordered
  // after the newer read is then ordered after the older as well. When two reads are unordered the
  // byte switches to a vector with a clock per thread, since a later write has to be ordered after
  // both.
  void record_read(const Thread& t, Granule& g) {
    const int32_t me = static_cast<int32_t>(t.tid);
    if (g.reader == -2) {
      read_vectors[g.readers][t.tid] = t.vc[t.tid] + 1;
    } else if (g.reader < 0 || g.reader == me || ordered(t, g.reader, g.read_clock)) {
      g.reader = me;
      g.read_clock = t.vc[t.tid];
    } else {
      read_vectors.emplace_back(nthreads, 0);
      read_vectors.back()[g.reader] = g.read_clock + 1;
      read_vectors.back()[t.tid] = t.vc[t.tid] + 1;
      g.readers = static_cast<int32_t>(read_vectors.size()) - 1;
      g.reader = -2;
    }
  }

  void bank_record(Thread& t, const Instr& in, uint64_t offset, int bytes) {
    if (in.shared_site < 0) return;
    // The n-th execution of a site by one lane is matched with the n-th execution by the other
    // lanes of its warp, even if the emulator runs them far apart. Warp, site and n share one
    // 64-bit key, with n in the low 28 bits and the site from bit 28 up to the warp at bit 48.
    const uint32_t n = t.site_counts[in.shared_site]++;
    const uint32_t warp = t.tid / 32;
    const uint64_t key = (static_cast<uint64_t>(warp) << 48) | (static_cast<uint64_t>(in.shared_site) << 28) | n;
    Bank_request& r = bank_requests[key];
    // A new map entry has no lanes yet. Line and access size are taken from the first lane that
    // arrives.
    if (r.lanes == 0) {
      r.line = in.line;
      r.bytes = bytes;
      std::fill(std::begin(r.used), std::end(r.used), false);
    }
    r.address[t.tid % 32] = static_cast<uint32_t>(offset);
    r.used[t.tid % 32] = true;
    if (++r.lanes == 32) {
      // A full request is counted and removed at once, which keeps the map small in long loops.
      count_bank_request(r);
      bank_requests.erase(key);
    }
  }
  // Wavefronts of one warp request: lanes are served in phases of 128 bytes; in a phase, the
  // busiest bank's count of distinct 4-byte words.
  void count_bank_request(const Bank_request& r) {
    // Accesses up to 4 bytes fit all 32 lanes in one phase of 128 bytes; 8-byte accesses take two
    // phases of 16 lanes and 16-byte ones four phases of 8.
    const int lanes_per_phase = r.bytes <= 4 ? 32 : 128 / r.bytes;
    uint64_t wavefronts = 0, phases = 0;
    for (int first = 0; first < 32; first += lanes_per_phase) {
      std::vector<uint32_t> words[32];
      bool any = false;
      for (int l = first; l < first + lanes_per_phase; ++l) {
        if (!r.used[l]) continue;
        any = true;
        // Visits every 4-byte word the lane touches, also those it touches partly: 4 bytes at
        // address 6 cover words 1 and 2. Lanes that read the same word share it, so it enters its
        // bank's list once. Words 0 and 32 both fall in bank 0 and cost two wavefronts.
        for (uint32_t w = r.address[l] / 4; w < (r.address[l] + std::max(r.bytes, 1) + 3) / 4; ++w) {
          auto& bank = words[w % 32];
          if (std::find(bank.begin(), bank.end(), w) == bank.end()) bank.push_back(w);
        }
      }
      if (!any) continue;
      ++phases;
      size_t busiest = 0;
      for (auto& b : words) busiest = std::max(busiest, b.size());
      wavefronts += busiest;
    }
    counters.shared_requests += 1;
    counters.shared_wavefronts += wavefronts;
    // One wavefront per phase is the minimum, so what exceeds the number of phases is due to bank
    // conflicts.
    counters.shared_extra_wavefronts += wavefronts - phases;
    if (wavefronts > phases) counters.extra_wavefronts_by_line[r.line] += wavefronts - phases;
  }

  // Reads or writes `bytes` at an address of a state space. `value_def` is the definedness of the
  // stored value, and the return of a load's (all bytes defined). With `byte_def`, definedness is
  // per byte instead: a store takes it from there, a load leaves it there.
  bool access(Thread& t, const Instr& in, Resolved where, uint64_t bytes, uint8_t* data, bool write, bool value_def,
              bool count_banks = true, uint8_t* byte_def = nullptr) {
    // One undefined byte makes the whole value undefined for the global check, while shared and
    // local memory still get the flags byte by byte.
    if (write && byte_def)
      for (uint64_t i = 0; i < bytes; ++i) value_def = value_def && byte_def[i];
    auto store_def = [&](uint8_t* dst) {
      if (byte_def) std::memcpy(dst, byte_def, bytes);
      else std::memset(dst, value_def ? 1 : 0, bytes);
    };
    auto load_def = [&](const uint8_t* src) {
      if (byte_def) std::memcpy(byte_def, src, bytes);
      bool def = true;
      for (uint64_t i = 0; i < bytes; ++i) def = def && src[i];
      return def;
    };
    switch (where.space) {
      case Space::Global: {
        Allocation* a = global_allocation(t, in, where.address, bytes);
        if (checks) check_alignment(t, in, where.address, std::min<uint64_t>(bytes, 16), "global");
        uint8_t* p = a->data + (where.address - a->base);
        uint8_t* pd = a->defined.get() + (where.address - a->base);
        // Bytes read and written, kept per allocation and per runner, so counting needs no lock.
        // `run_grid` adds them up by name.
        auto& tr = traffic[a];
        if (write) {
          // With checks on, the test comes before the copy, so a rejected store leaves global
          // memory untouched.
          if (checks && !value_def) fail(t, &in, "value derived from memory nobody wrote is stored to global memory", where.address, true);
          std::memcpy(p, data, bytes);
          std::memset(pd, 1, bytes);
          tr.second += bytes;
          return true;
        }
        std::memcpy(data, p, bytes);
        tr.first += bytes;
        // Loading undefined global memory is not an error by itself. The flag goes back to the
        // caller, who marks the destination register with it.
        return load_def(pd);
      }
      case Space::Shared: {
        // Offset 0 and the rest of the reserved bytes are rejected as well, so a null-like shared
        // pointer is caught here.
        if (where.address < kReservedShared || where.address + bytes > shared_size)
          fail(t, &in, "out-of-bounds shared access", where.address, true);
        if (checks) check_alignment(t, in, where.address, std::min<uint64_t>(bytes, 16), "shared");
        // The race check runs before the data moves, and can therefore still report the state the
        // access found.
        shared_access(t, in, where.address, bytes, write);
        // `matrix_copy` and `vprintf` pass false: the first counts its rows as one request itself,
        // and the second's reads are no part of the kernel's memory pattern.
        if (count_banks) bank_record(t, in, where.address, static_cast<int>(bytes));
        if (write) {
          std::memcpy(&smem[where.address], data, bytes);
          store_def(&smem_def[where.address]);
          return true;
        }
        std::memcpy(data, &smem[where.address], bytes);
        return load_def(&smem_def[where.address]);
      }
      case Space::Local: {
        if (where.address + bytes > t.local.size()) fail(t, &in, "out-of-bounds local access", where.address, true);
        if (checks) check_alignment(t, in, where.address, std::min<uint64_t>(bytes, 16), "local");
        if (write) {
          std::memcpy(&t.local[where.address], data, bytes);
          store_def(&t.local_def[where.address]);
          return true;
        }
        std::memcpy(data, &t.local[where.address], bytes);
        return load_def(&t.local_def[where.address]);
      }
      case Space::Param: {
        if (!write && byte_def) std::memset(byte_def, 1, bytes);  // parameters are always defined
        // Param space is split by address: from kCallParamBase upwards lies the thread's own
        // buffer for call arguments, which can be written; below it are the kernel's parameters,
        // shared by all threads and read-only.
        if (where.address >= kCallParamBase) {
          const uint64_t o = where.address - kCallParamBase;
          if (o + bytes > t.call_params.size()) fail(t, &in, "out-of-bounds parameter access", where.address, true);
          if (write) std::memcpy(&t.call_params[o], data, bytes);
          else std::memcpy(data, &t.call_params[o], bytes);
          return true;
        }
        if (write) fail(t, &in, "store to kernel parameters", where.address, true);
        if (where.address + bytes > entry.param_bytes) fail(t, &in, "out-of-bounds parameter access", where.address, true);
        std::memcpy(data, params + where.address, bytes);
        return true;
      }
      default: fail(t, &in, "unsupported state space");
    }
  }

  // ---- arithmetic ----
  uint64_t integer_op(const Instr& in, uint64_t a, uint64_t b, uint64_t c, Thread& t) {
    const Type ty = in.type;
    const uint64_t m = width_mask(ty);
    const bool sgn = type_signed(ty);
    const int bits = 8 * type_bytes(ty);
    switch (in.op) {
      case Op::Add: return (a + b) & m;
      case Op::Sub: return (a - b) & m;
      case Op::Mul: return (a * b) & m;
      case Op::Mad: return (a * b + c) & m;
      case Op::MadHi: {
        // The multiply-add forms run the plain multiplication on a copy of the instruction with
        // another opcode, then add `c`, so both forms share one definition of the product.
        Instr high = in;
        high.op = Op::MulHi;
        return (integer_op(high, a, b, 0, t) + c) & m;
      }
      case Op::MadWide: {
        Instr wide = in;
        wide.op = Op::MulWide;
        // The sum is kept to twice the operand width: a 16-bit mad.wide wraps at 32 bits.
        const uint64_t wide_mask = bits >= 32 ? ~0ull : (1ull << (2 * bits)) - 1;
        return (integer_op(wide, a, b, 0, t) + c) & wide_mask;
      }
      case Op::MulHi: {
        if (bits == 32) {
          // A product of two 32-bit values fits in 64 bits, so the upper half can be shifted out
          // directly; 64-bit operands need the 128-bit product below.
          const int64_t p = sgn ? sign_extend(a, ty) * sign_extend(b, ty) : static_cast<int64_t>((a & m) * (b & m));
          return (static_cast<uint64_t>(p) >> 32) & m;
        }
        const __int128 p = sgn ? static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b)
                               : static_cast<__int128>(static_cast<unsigned __int128>(a) * b);
        return static_cast<uint64_t>(p >> 64);
      }
      case Op::MulWide: {
        if (sgn) return static_cast<uint64_t>(sign_extend(a, ty) * sign_extend(b, ty));
        return (a & m) * (b & m);
      }
      case Op::Div:
      case Op::Rem: {
        if ((b & m) == 0) return in.op == Op::Div ? m : a & m;  // undefined in the ISA; never trap the host
        if (sgn) {
          const int64_t x = sign_extend(a, ty), y = sign_extend(b, ty);
          // Division by -1 is worked out without a host division. The most negative 32-bit value
          // gives -x = 2147483648, which the mask turns back into 0x80000000; the remainder is 0.
          if (y == -1) return static_cast<uint64_t>(in.op == Op::Div ? -x : 0) & m;
          return static_cast<uint64_t>(in.op == Op::Div ? x / y : x % y) & m;
        }
        return (in.op == Op::Div ? (a & m) / (b & m) : (a & m) % (b & m));
      }
      case Op::And: return a & b & m;
      case Op::Or: return (a | b) & m;
      case Op::Xor: return (a ^ b) & m;
      case Op::Not: return ~a & m;
      // Only the low 32 bits of the shift count matter. Counts from the type's width upwards give
      // 0 here rather than reaching a C++ shift that would be undefined.
      case Op::Shl: return (b & 0xffffffffu) >= static_cast<uint64_t>(bits) ? 0 : (a << b) & m;
      case Op::Shr: {
        // Large counts are clamped to the width. A signed value then fills with its sign, so -8
        // shifted right by 40 in 32 bits is all ones, and an unsigned one becomes 0.
        const uint64_t s = std::min<uint64_t>(b & 0xffffffffu, bits);
        if (sgn) {
          const int64_t x = sign_extend(a, ty);
          return static_cast<uint64_t>(s >= static_cast<uint64_t>(bits) ? (x < 0 ? -1 : 0) : (x >> s)) & m;
        }
        return s >= static_cast<uint64_t>(bits) ? 0 : ((a & m) >> s);
      }
      case Op::Neg: return (0 - a) & m;
      case Op::Abs: return static_cast<uint64_t>(std::llabs(sign_extend(a, ty))) & m;
      case Op::Min:
      case Op::Max: {
        bool less = sgn ? sign_extend(a, ty) < sign_extend(b, ty) : (a & m) < (b & m);
        if (in.op == Op::Min) return (less ? a : b) & m;
        return (less ? b : a) & m;
      }
      default: fail(t, &in, "unsupported integer operation");
    }
  }

  float float_op(const Instr& in, float a, float b, float c, Thread& t) {
    // Subnormal inputs are flushed before the operation and the result after it. Both are needed,
    // as a subnormal input can produce a normal result and normal inputs a subnormal one.
    if (in.ftz) a = flush(a), b = flush(b), c = flush(c);
    // Lives until the function returns, so the directed mode covers the operation in the switch
    // and the saturation after it.
    const Rounding rounding(in.round);
    if (rounding.directed) {
      // Through memory, so that nothing is evaluated outside the rounding mode.
      volatile float va = a, vb = b, vc = c;
      a = va, b = vb, c = vc;
    }
    float r = 0;
    switch (in.op) {
      case Op::Add: r = a + b; break;
      case Op::Sub: r = a - b; break;
      case Op::Mul: r = a * b; break;
      case Op::Fma:
      case Op::Mad: r = std::fma(a, b, c); break;
      case Op::Div: r = a / b; break;
      case Op::Neg: r = -a; break;
      case Op::Abs: r = std::fabs(a); break;
      case Op::Min:
      case Op::Max: {
        // A NaN operand loses to a number; NaN comes out only when both are NaN.
        if (std::isnan(a)) { r = b; break; }
        if (std::isnan(b)) { r = a; break; }
        if (a == b) {  // +0 is larger than -0
          const bool a_negative = std::signbit(a);
          // The two zeros compare equal, so the sign bit decides: max(-0, +0) is +0 and min(-0,
          // +0) is -0.
          r = in.op == Op::Max ? (a_negative ? b : a) : (a_negative ? a : b);
          break;
        }
        r = in.op == Op::Max ? std::max(a, b) : std::min(a, b);
        break;
      }
      case Op::Ex2: r = std::exp2(a); break;
      case Op::Lg2: r = std::log2(a); break;
      case Op::Rcp: r = 1.0f / a; break;
      default: fail(t, &in, "unsupported floating-point operation");
    }
    // Saturation clamps to the range 0 to 1 and turns NaN into 0, which needs its own case because
    // comparisons with NaN are false.
    if (in.sat) r = std::isnan(r) ? 0.0f : std::min(1.0f, std::max(0.0f, r));
    return in.ftz ? flush(r) : r;
  }

  // Floats are compared as doubles; the widening is exact, so the outcome is that of the original
  // type. The first six codes are false when either side is NaN, and the ones ending in u are true
  // then. For integers, a code outside the six basic ones gives false.
  bool compare(const Instr& in, uint64_t a, uint64_t b) {
    if (type_float(in.type)) {
      double x, y;
      if (in.type == Type::F64) x = as_f64(a), y = as_f64(b);
      else x = as_f32(a), y = as_f32(b);
      if (in.ftz) x = flush(static_cast<float>(x)), y = flush(static_cast<float>(y));
      const bool nan = std::isnan(x) || std::isnan(y);
      switch (in.cmp) {
        case kEq: return !nan && x == y;
        case kNe: return !nan && x != y;
        case kLt: return !nan && x < y;
        case kLe: return !nan && x <= y;
        case kGt: return !nan && x > y;
        case kGe: return !nan && x >= y;
        case kEqu: return nan || x == y;
        case kNeu: return nan || x != y;
        case kLtu: return nan || x < y;
        case kLeu: return nan || x <= y;
        case kGtu: return nan || x > y;
        case kGeu: return nan || x >= y;
        case kNum: return !nan;
        case kNan: return nan;
      }
    }
    const bool sgn = type_signed(in.type);
    const uint64_t m = width_mask(in.type);
    const int64_t x = sgn ? sign_extend(a, in.type) : static_cast<int64_t>(a & m);
    const int64_t y = sgn ? sign_extend(b, in.type) : static_cast<int64_t>(b & m);
    const uint64_t ux = a & m, uy = b & m;
    switch (in.cmp) {
      case kEq: return ux == uy;
      case kNe: return ux != uy;
      case kLt: return sgn ? x < y : ux < uy;
      case kLe: return sgn ? x <= y : ux <= uy;
      case kGt: return sgn ? x > y : ux > uy;
      case kGe: return sgn ? x >= y : ux >= uy;
      default: return false;
    }
  }

  uint64_t convert(Thread& t, const Instr& in, uint64_t v) {
    const Type to = in.type, from = in.type2;
    const Rounding rounding(in.round);
    // Reads the source of any supported float type as a double. Each of the narrower types fits
    // exactly, so rounding happens only in the narrowing step that follows.
    auto src_float = [&]() -> double {
      if (from == Type::F32) return in.ftz ? flush(as_f32(v)) : as_f32(v);
      if (from == Type::F64) return as_f64(v);
      if (from == Type::F16) return f16_to_f32(static_cast<uint16_t>(v));
      if (from == Type::BF16) return bf16_to_f32(static_cast<uint16_t>(v));
      return 0;
    };
    if (type_float(from) && type_float(to)) {
      double x = src_float();
      if (to == Type::F32) {
        // The narrowing to float obeys the directed mode set at the top of the function. The
        // integer modifiers below are separate and leave a whole number in float format: 2.5
        // becomes 2 with kRni, since the host rounds ties to even by default.
        float f = static_cast<float>(x);
        if (in.round == kRni) f = std::nearbyint(f);
        if (in.round == kRzi) f = std::trunc(f);
        if (in.round == kRmi) f = std::floor(f);
        if (in.round == kRpi) f = std::ceil(f);
        if (in.sat) f = std::isnan(f) ? 0.0f : std::min(1.0f, std::max(0.0f, f));
        if (in.ftz) f = flush(f);
        return f32_bits(f);
      }
      if (to == Type::F64) return f64_bits(x);
      if (to == Type::F16) return f32_to_f16(static_cast<float>(x));
      if (to == Type::BF16) return f32_to_bf16(static_cast<float>(x));
    }
    if (!type_float(from) && type_float(to)) {
      const double x = type_signed(from) ? static_cast<double>(sign_extend(v, from)) : static_cast<double>(v & width_mask(from));
      if (to == Type::F32) {
        float f;
        // A 64-bit integer goes to float in one step. By way of double it would be rounded twice,
        // which can end on a different float. Narrower integers are exact in double, so `x` serves
        // for them.
        if (type_bytes(from) == 8) f = type_signed(from) ? static_cast<float>(sign_extend(v, from)) : static_cast<float>(v);
        else f = static_cast<float>(x);
        return f32_bits(f);
      }
      if (to == Type::F64) return f64_bits(x);
    }
    if (type_float(from) && !type_float(to)) {
      double x = src_float();
      // NaN has no integer value and would pass through the clamps below into an undefined cast,
      // so it is given 0 here.
      if (std::isnan(x)) return 0;
      switch (in.round) {
        case kRni: x = std::nearbyint(x); break;
        case kRmi: x = std::floor(x); break;
        case kRpi: x = std::ceil(x); break;
        default: x = std::trunc(x); break;
      }
      const int bits = 8 * type_bytes(to);
      if (type_signed(to)) {
        // Out-of-range values saturate rather than wrap: to a signed 8-bit type, 300.7 truncates
        // to 300 and is clamped to 127, and -1000 becomes -128.
        const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1) - 1;
        return static_cast<uint64_t>(static_cast<int64_t>(std::min(hi, std::max(lo, x)))) & width_mask(to);
      }
      const double hi = std::ldexp(1.0, bits) - 1;
      return static_cast<uint64_t>(std::min(hi, std::max(0.0, x))) & width_mask(to);
    }
    if (!type_float(from) && !type_float(to)) {
      // The source's signedness governs the extension, the destination's width the cut: a signed
      // 8-bit 0xff becomes 0xffffffff in 32 bits, an unsigned one 0xff.
      const uint64_t x = type_signed(from) ? static_cast<uint64_t>(sign_extend(v, from)) : (v & width_mask(from));
      return x & width_mask(to);
    }
    fail(t, &in, "unsupported conversion");
  }

  // ---- the thread loop ----
  void run_thread(Thread& t) {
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
      if (in.pred >= 0) {
        // Padded query rows are never written, and rows decide branches: not an error by itself.
        const bool p = t.r[in.pred] != 0;
        // Skips when the predicate's value equals the negation flag: a false plain predicate or a
        // true negated one. A skipped instruction still counts as executed in the statistics.
        if (p == in.pred_negated) {
          ++t.pc;
          continue;
        }
      }
      execute(t, in);
    }
  }

  // Executes one instruction and moves `pc` on at the end. The cases that return instead set `pc`
  // themselves, end the thread, or leave it at a collective to be advanced once that has run.
  void execute(Thread& t, const Instr& in) {
    const Operand* o = in.ops;
    switch (in.op) {
      case Op::Mov: {
        if (o[0].kind == Operand::Vec) {  // unpack
          const uint64_t v = value(t, o[1]);
          const int n = o[0].vec_count;
          // The first element is the lowest part: unpacking the 32-bit value 0x11112222 into two
          // registers gives 0x2222 and then 0x1111. Packing below uses the same order.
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
        break;
      }
      case Op::Add: case Op::Sub: case Op::Mul: case Op::MulHi: case Op::MulWide: case Op::Mad: case Op::MadHi:
      case Op::MadWide: case Op::Div:
      case Op::Rem: case Op::And: case Op::Or: case Op::Xor: case Op::Not: case Op::Shl: case Op::Shr: case Op::Neg:
      case Op::Abs: case Op::Min: case Op::Max: case Op::Fma: case Op::Ex2: case Op::Lg2: case Op::Rcp: {
        const int nsrc = in.nops - 1;
        bool def = true;
        // An operation's result is defined only if all its sources are; there is no exception for
        // cases such as a multiplication by zero.
        for (int i = 1; i < in.nops; ++i) def = def && defined(t, o[i]);
        const uint64_t a = value(t, o[1]);
        // Absent sources read as 0, so the one- and two-operand forms can share the three-operand
        // helpers.
        const uint64_t b = nsrc > 1 ? value(t, o[2]) : 0;
        const uint64_t c = nsrc > 2 ? value(t, o[3]) : 0;
        uint64_t r;
        if (in.type == Type::F32) {
          r = f32_bits(float_op(in, as_f32(a), as_f32(b), as_f32(c), t));
        } else if (in.type == Type::F64) {
          const Rounding rounding(in.round);
          // The volatile copies keep the compiler from computing with these values before the
          // rounding mode is set or folding the result at compile time.
          volatile double vx = as_f64(a), vy = as_f64(b), vz = as_f64(c);
          double x = vx, y = vy, z = vz, v = 0;
          switch (in.op) {
            case Op::Add: v = x + y; break;
            case Op::Sub: v = x - y; break;
            case Op::Mul: v = x * y; break;
            case Op::Fma: case Op::Mad: v = std::fma(x, y, z); break;
            case Op::Div: v = x / y; break;
            case Op::Neg: v = -x; break;
            case Op::Rcp: v = 1.0 / x; break;
            default: fail(t, &in, "unsupported f64 operation");
          }
          r = f64_bits(v);
        } else if (in.type == Type::Pred) {
          const uint64_t x = a & 1, y = b & 1;
          r = in.op == Op::And ? (x & y) : in.op == Op::Or ? (x | y) : in.op == Op::Xor ? (x ^ y) : in.op == Op::Not ? (x ^ 1) : 0;
        } else {
          r = integer_op(in, a, b, c, t);
        }
        set(t, o[0], r, def);
        break;
      }
      case Op::Setp: {
        set(t, o[0], compare(in, value(t, o[1]), value(t, o[2])) ? 1 : 0, defined(t, o[1]) && defined(t, o[2]));
        break;
      }
      case Op::Selp: {
        // Only the source that is picked has to be defined, along with the predicate. An undefined
        // value on the other side does not taint the result.
        const bool p = value(t, o[3]) != 0;
        set(t, o[0], p ? value(t, o[1]) : value(t, o[2]),
            defined(t, o[3]) && (p ? defined(t, o[1]) : defined(t, o[2])));
        break;
      }
      case Op::Cvt: {
        if (in.type == Type::BF16x2 || in.type == Type::F16x2) {
          // The first source goes to the upper half: 1.0 and 2.0 packed as bf16 give 0x3f804000.
          const float hi = as_f32(value(t, o[1])), lo = as_f32(value(t, o[2]));
          const auto half = [&](float f) -> uint64_t { return in.type == Type::BF16x2 ? f32_to_bf16(f) : f32_to_f16(f); };
          set(t, o[0], (half(hi) << 16) | half(lo), defined(t, o[1]) && defined(t, o[2]));
        } else {
          set(t, o[0], convert(t, in, value(t, o[1])), defined(t, o[1]));
        }
        break;
      }
      case Op::Cvta:
      case Op::CvtaTo: {
        const uint64_t v = value(t, o[1]);
        uint64_t base = 0;
        // Converting to generic adds the base of the window and converting back subtracts it.
        // Other spaces keep a base of 0, because global addresses are already generic.
        if (in.space == Space::Shared) base = windows().shared_base;
        if (in.space == Space::Local) base = windows().local_base;
        uint64_t r = in.op == Op::Cvta ? v + base : v - base;
        set(t, o[0], r & width_mask(in.type), defined(t, o[1]));
        break;
      }
      case Op::Ld:
      case Op::St: load_store(t, in); break;
      case Op::Bra: t.pc = static_cast<int>(o[0].imm); return;
      case Op::Ret:
      case Op::Exit:
        t.done = true;
        // Must follow `done`: this exit may be what completes a barrier, and the waiters are
        // released from there.
        exited(t);
        return;
      case Op::Trap:
        fail(t, &in, "trap: the kernel aborted" + std::string(output.empty() ? "" : " after printing: " + output));
      case Op::CallVprintf: vprintf(t, in); break;
      // Notes how many bytes the thread had written and its clock. An MMA can then find the first
      // fence after a given write and test whether that fence is ordered before the read.
      case Op::FenceProxyAsync: t.fences.emplace_back(t.write_seq, t.vc[t.tid]); break;
      // Memory effects take place at once in program order, so there is nothing to flush. It joins
      // no clocks either, and so gives threads no order in the race check.
      case Op::Membar: break;
      case Op::CpAsync: cp_async(t, in); break;
      case Op::CpAsyncCommit: t.copy_groups.push_back(std::move(t.uncommitted)); t.uncommitted.clear(); break;
      case Op::CpAsyncWaitAll:
        // Copies not yet committed become a last group of their own, so that waiting for zero
        // remaining groups covers them too.
        t.copy_groups.push_back(std::move(t.uncommitted));
        t.uncommitted.clear();
        complete_copies(t, in, 0);
        break;
      case Op::CpAsyncWaitGroup: complete_copies(t, in, static_cast<size_t>(value(t, o[0]))); break;
      case Op::BarSync:
      case Op::BarArrive: barrier(t, in); return;
      case Op::Shfl: case Op::Stmatrix: case Op::Ldmatrix: case Op::BarWarpSync: case Op::WgmmaFence:
      case Op::WgmmaCommit: case Op::WgmmaWait: case Op::WgmmaMma:
        // The thread stops with `pc` on the instruction. Its effect needs the registers of other
        // threads, so it runs in `resolve_collectives` when they have arrived.
        t.wait = Wait::Collective;
        return;
    }
    ++t.pc;
  }

  // Passes all elements through one buffer as a single access, so a vector is checked for bounds
  // and alignment as a whole. Each element keeps its own definedness on the way to or from its
  // register.
  void load_store(Thread& t, const Instr& in) {
    const Operand* o = in.ops;
    const bool store = in.op == Op::St;
    const Operand& mem = store ? o[0] : o[1];
    const Operand& val = store ? o[1] : o[0];
    const int elem = type_bytes(in.type);
    const int n = val.kind == Operand::Vec ? val.vec_count : 1;
    const uint64_t address = effective(t, in, mem);
    const Resolved where = resolve(in.space, address);
    uint8_t buf[64] = {};
    // Definedness per element: the elements of a vector come from and go to separate registers.
    uint8_t byte_def[64] = {};
    auto slot_of = [&](int k) { return val.kind == Operand::Vec ? entry.vec_slots[val.vec_begin + k] : val.reg; };
    if (store) {
      for (int k = 0; k < n; ++k) {
        const uint64_t v = val.kind == Operand::Vec ? t.r[slot_of(k)] : value(t, val);
        const bool def = val.kind == Operand::Vec ? t.d[slot_of(k)] : defined(t, val);
        std::memcpy(buf + k * elem, &v, elem);
        std::memset(byte_def + k * elem, def ? 1 : 0, elem);
      }
      access(t, in, where, static_cast<uint64_t>(elem) * n, buf, true, true, true, byte_def);
    } else {
      access(t, in, where, static_cast<uint64_t>(elem) * n, buf, false, true, true, byte_def);
      for (int k = 0; k < n; ++k) {
        const int32_t slot = slot_of(k);
        // A discarded element has no register. Its bytes are still part of the access and of the
        // checks.
        if (slot < 0) continue;
        uint64_t v = 0;
        std::memcpy(&v, buf + k * elem, elem);
        // Signed loads fill the upper register bits with the sign, while an unsigned load leaves
        // them 0 from the initialisation of `v`.
        if (type_signed(in.type)) v = static_cast<uint64_t>(sign_extend(v, in.type));
        set_slot(t, slot, v, std::all_of(byte_def + k * elem, byte_def + (k + 1) * elem, [](uint8_t b) { return b != 0; }));
      }
    }
  }

  // Formats on the host and appends to the block's output, which `run_grid` puts in block order
  // later. Text and arguments are read through `access`, so bad pointers are reported like any
  // other. The text is added in one piece, once the whole format has been handled.
  void vprintf(Thread& t, const Instr& in) {
    // param0 holds the generic address of the format, param1 that of the argument buffer.
    uint64_t format_address = 0, args = 0;
    access(t, in, {Space::Param, value(t, in.ops[1])}, 8, reinterpret_cast<uint8_t*>(&format_address), false, true);
    access(t, in, {Space::Param, value(t, in.ops[2])}, 8, reinterpret_cast<uint8_t*>(&args), false, true);
    auto read_string = [&](uint64_t a) {
      std::string s;
      for (;;) {
        char c;
        access(t, in, resolve(Space::Generic, a++), 1, reinterpret_cast<uint8_t*>(&c), false, true, false);
        if (c == 0) return s;
        s += c;
      }
    };
    const std::string format = read_string(format_address);
    std::string out;
    uint64_t cursor = args;
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%') {
        out += format[i];
        continue;
      }
      // A percent sign at the very end picks up the string's terminating zero here and is rejected
      // as an unsupported conversion.
      const char f = format[++i];
      if (f == '%') {
        out += '%';
        continue;
      }
      auto next = [&](int bytes) {
        // Each argument sits at a multiple of its own size. After a 4-byte integer at offset 0 of
        // an 8-byte aligned buffer, a double is read from offset 8, not 4.
        cursor = (cursor + bytes - 1) / bytes * bytes;
        uint64_t v = 0;
        access(t, in, resolve(Space::Generic, cursor), bytes, reinterpret_cast<uint8_t*>(&v), false, true, false);
        cursor += bytes;
        return v;
      };
      if (f == 's') out += read_string(next(8));
      else if (f == 'd' || f == 'i') out += std::to_string(static_cast<int32_t>(next(4)));
      else if (f == 'u') out += std::to_string(static_cast<uint32_t>(next(4)));
      else if (f == 'f') out += std::to_string(as_f64(next(8)));
      else fail(t, &in, std::string("unsupported printf conversion %") + f);
    }
    output += out;
    uint32_t zero = 0;
    // The call's return value is stored as 0 in the parameter that the kernel reads it from.
    access(t, in, {Space::Param, value(t, in.ops[0])}, 4, reinterpret_cast<uint8_t*>(&zero), true, true);
  }

  // ---- asynchronous copies ----
  void cp_async(Thread& t, const Instr& in) {
    const Operand* o = in.ops;
    const uint64_t dst = effective(t, in, o[0]);
    const uint64_t src = effective(t, in, o[1]);
    const int bytes = static_cast<int>(value(t, o[2]));
    int src_bytes = bytes;
    if (in.nops > 3) {
      const bool predicate = o[3].kind == Operand::Reg && entry.slot_types[o[3].reg] == Type::Pred;
      // A true predicate means that nothing is read and the destination is zero-filled. A register
      // of another type, or an immediate, gives the number of source bytes.
      if (predicate) src_bytes = value(t, o[3]) ? 0 : bytes;  // ignore-src
      else src_bytes = static_cast<int>(value(t, o[3]));
      if (src_bytes > bytes) fail(t, &in, "cp.async src-size larger than the copy");
    }
    const Resolved d = resolve(Space::Shared, dst);
    if (d.address < kReservedShared || d.address + bytes > shared_size) fail(t, &in, "out-of-bounds shared access", dst, true);
    if (checks) check_alignment(t, in, d.address, bytes, "shared");
    // With no source bytes the source address is never used, so it may be invalid.
    if (src_bytes > 0) {
      global_allocation(t, in, src, src_bytes);
      if (checks) check_alignment(t, in, src, bytes, "global");
    }
    if (checks) {
      // Comes before the pending counts are raised, as it would otherwise trip over this copy's
      // own mark. It also rejects a second copy to bytes that still have one pending.
      shared_access(t, in, d.address, bytes, true);
      for (uint64_t a = d.address; a < d.address + bytes; ++a) ++granules[a].pending_copies;
    }
    bank_record(t, in, d.address, bytes);
    t.uncommitted.push_back({static_cast<uint32_t>(d.address), src, bytes, src_bytes});
  }
  // Carries out the oldest groups until `keep` are left. The source is read at this point and not
  // at issue, so the copy delivers what global memory holds at the wait.
  void complete_copies(Thread& t, const Instr& in, size_t keep) {
    while (t.copy_groups.size() > keep) {
      for (const Copy& c : t.copy_groups.front()) {
        // Starts as zeros, which is where the tail beyond the source bytes comes from: 16 bytes
        // with a source size of 4 deliver 4 bytes of data and 12 zeros, and the zeros count as
        // defined.
        uint8_t buf[16] = {};
        bool def = true;
        if (c.src_bytes > 0) def = access(t, in, {Space::Global, c.src}, c.src_bytes, buf, false, true);
        if (checks)
          for (uint64_t a = c.dst; a < c.dst + c.bytes; ++a) {
            --granules[a].pending_copies;
            Granule& g = granules[a];
            // The write is dated to the wait, not to the issue. Other threads therefore need a
            // barrier after this wait, and an MMA that reads the data needs a proxy fence after
            // it, since the bytes get new sequence numbers.
            g.writer = static_cast<int32_t>(t.tid);
            g.write_clock = t.vc[t.tid];
            g.write_seq = ++t.write_seq;
            g.needs_proxy_fence = true;
            g.reader = -1;
          }
        std::memcpy(&smem[c.dst], buf, c.bytes);
        std::memset(&smem_def[c.dst], def ? 1 : 0, c.src_bytes);
        std::memset(&smem_def[c.dst + c.src_bytes], 1, c.bytes - c.src_bytes);
      }
      t.copy_groups.pop_front();
    }
  }

  // ---- barriers ----
  void barrier(Thread& t, const Instr& in) {
    const int id = static_cast<int>(value(t, in.ops[0]));
    if (id < 0 || id > 15) fail(t, &in, "barrier id outside 0..15");
    int expected = 0;
    // The default without a thread count: everyone who has not exited, this thread included.
    for (const Thread& u : threads) expected += !u.done;
    if (in.nops > 1) {
      expected = static_cast<int>(value(t, in.ops[1]));
      if (expected % 32 != 0 || expected <= 0) fail(t, &in, "barrier thread count not a positive multiple of 32");
    } else if (in.op == Op::BarArrive) {
      fail(t, &in, "bar.arrive without a thread count");
    }
    Barrier_state& b = barriers[id];
    const bool whole_block = in.nops == 1;
    // The first arrival sets the terms of this round, and later ones have to agree with them. The
    // clock join starts at zero, so nothing leaks in from the previous use of the same barrier.
    if (b.arrived == 0) {
      b.expected = expected;
      b.whole_block = whole_block;
      b.join.assign(nthreads, 0);
      b.warp_arrivals.assign((nthreads + 31) / 32, 0);
    } else if (whole_block != b.whole_block || (!whole_block && b.expected != expected)) {
      fail(t, &in, "barrier " + std::to_string(id) + " reached with thread count " + std::to_string(expected) +
                       " while it counts to " + std::to_string(b.expected));
    }
    for (int k = 0; k < nthreads; ++k) b.join[k] = std::max(b.join[k], t.vc[k]);
    ++b.arrived;
    ++b.warp_arrivals[t.tid / 32];
    // Ticks after the join has taken the clock. What the thread did before the barrier is covered
    // by the join, and anything after it has a higher clock that the others have not seen.
    ++t.vc[t.tid];
    ++t.pc;
    if (in.op == Op::BarSync) {
      t.wait = Wait::Barrier;
      t.barrier = id;
      b.waiters.push_back(static_cast<int>(t.tid));
    }
    count_warp_arrival(b, t.tid / 32);
    if (complete(b)) release(b);
  }
  // Warp w's arrival is recorded once its last non-exited thread has arrived.
  void count_warp_arrival(Barrier_state& b, int w) {
    // Needs at least one arrival, so a warp whose threads have all exited is not counted through 0
    // == 0. With 30 live lanes the 30th arrival adds 32, as counted barriers reckon in full warps.
    if (b.warp_arrivals[w] > 0 && b.warp_arrivals[w] == live_lanes[w]) b.counted += 32;
  }
  static bool complete(const Barrier_state& b) {
    return b.whole_block ? b.arrived >= b.expected : b.counted >= b.expected;
  }
  // A thread that exits no longer counts for the barriers that wait for the whole block, nor
  // holds up its warp's arrival at a counted one.
  void exited(const Thread& t) {
    const int w = static_cast<int>(t.tid / 32);
    // Lowered before the barriers are looked at, so that a warp whose remaining lanes have all
    // arrived matches its live count now.
    --live_lanes[w];
    for (Barrier_state& b : barriers) {
      if (b.arrived == 0) continue;
      if (b.whole_block) --b.expected;
      else count_warp_arrival(b, w);
      if (complete(b)) release(b);
    }
  }
  void release(Barrier_state& b) {
    for (int w : b.waiters) {
      Thread& u = threads[w];
      // Each waiter learns everything that any arriving thread knew on arrival. Taking the maximum
      // keeps the tick that the waiter added to its own entry.
      for (int k = 0; k < nthreads; ++k) u.vc[k] = std::max(u.vc[k], b.join[k]);
      u.wait = Wait::None;
      u.barrier = -1;
      ++counters.barrier_waits;
    }
    b.arrived = 0;
    b.counted = 0;
    std::fill(b.warp_arrivals.begin(), b.warp_arrivals.end(), 0);
    b.waiters.clear();
  }

  // ---- collectives ----
  // Executes the collectives whose participants have all arrived; returns whether any did.
  bool resolve_collectives() {
    bool progress = false;
    const int warps = (nthreads + 31) / 32;
    for (int w = 0; w < warps; ++w) {
      Thread* lanes[32];
      int n = 0, waiting = 0, live = 0;
      for (int l = 0; l < 32 && w * 32 + l < nthreads; ++l) {
        Thread& t = threads[w * 32 + l];
        lanes[n++] = &t;
        if (!t.done) ++live;
        if (t.wait == Wait::Collective) ++waiting;
      }
      if (waiting == 0) continue;
      // The participants: the lanes of the member mask for shfl.sync and bar.warp.sync, whose other
      // lanes may be elsewhere; every live lane for the .aligned collectives.
      const Thread* lead = nullptr;
      for (int l = 0; l < n && !lead; ++l)
        if (lanes[l]->wait == Wait::Collective) lead = lanes[l];
      const Instr& first = entry.code[lead->pc];
      // One bit per lane, starting from those that have not exited. The masked collectives narrow
      // it to their member mask.
      uint32_t members = 0;
      for (int l = 0; l < n; ++l) members |= static_cast<uint32_t>(!lanes[l]->done) << l;
      if (first.op == Op::Shfl || first.op == Op::BarWarpSync)
        members &= static_cast<uint32_t>(value(*lead, first.ops[first.op == Op::Shfl ? first.nops - 1 : 0]));
      else if (waiting != live)
        continue;
      bool ready = true;
      // A member still running or held at a barrier delays the collective; it is looked at again
      // on the next pass. If it can never arrive, `run` ends in `deadlock`.
      for (int l = 0; l < n; ++l) ready = ready && (!(members >> l & 1) || lanes[l]->wait == Wait::Collective);
      if (!ready) continue;
      // Checked once all members have stopped. Two different collectives that wait for each other
      // would otherwise show up as a deadlock without naming the diverging lanes.
      for (int l = 0; l < n; ++l)
        if ((members >> l & 1) && lanes[l]->pc != lead->pc)
          fail(*lanes[l], &entry.code[lanes[l]->pc],
               "warp reached different collectives (divergence): this lane is at PTX line " +
                   std::to_string(entry.code[lanes[l]->pc].line) + ", lane " + std::to_string(lead->tid % 32) +
                   " at line " + std::to_string(first.line));
      switch (first.op) {
        case Op::Shfl: shuffle(lanes, n, members, first); break;
        case Op::BarWarpSync: warp_sync(lanes, n, members, first); break;
        case Op::Stmatrix:
        case Op::Ldmatrix: matrix_copy(lanes, n, first); break;
        default: {
          // Warpgroup collectives wait for all four warps.
          if (!warpgroup_ready(w / 4)) continue;
          // Runs from the first warp of the group alone, so that four waiting warps execute it
          // once. It releases all 128 threads itself, hence the jump past the common release
          // below.
          if (w % 4 != 0) continue;
          warpgroup_collective(w / 4, first);
          progress = true;
          continue;
        }
      }
      for (int l = 0; l < n; ++l)
        if (members >> l & 1) lanes[l]->wait = Wait::None, ++lanes[l]->pc;
      progress = true;
    }
    return progress;
  }
  static bool warp_level(Op op) {
    return op == Op::Shfl || op == Op::Stmatrix || op == Op::Ldmatrix || op == Op::BarWarpSync;
  }
  // True when all threads of the group wait at one and the same warpgroup instruction. A thread at
  // a warp-level collective or a barrier just means not yet, whereas an exited one can never come
  // and is an error.
  bool warpgroup_ready(int g) {
    int pc = -1;
    for (int i = g * 128; i < std::min(nthreads, g * 128 + 128); ++i) {
      Thread& t = threads[i];
      if (t.done) fail(t, nullptr, "warpgroup collective with an exited thread in the warpgroup");
      if (t.wait != Wait::Collective || warp_level(entry.code[t.pc].op)) return false;
      if (pc < 0) pc = t.pc;
      if (t.pc != pc)
        fail(t, &entry.code[t.pc], "warpgroup reached different collectives: this thread is at PTX line " +
                                       std::to_string(entry.code[t.pc].line) + ", thread " + std::to_string(g * 128) +
                                       " at line " + std::to_string(entry.code[pc].line));
    }
    return true;
  }

  // The member lanes `members` all run this shfl.sync: each must name the same mask, which must
  // hold no exited lane.
  void shuffle(Thread** lanes, int n, uint32_t members, const Instr& in) {
    uint64_t a[32];
    bool ad[32];
    uint32_t mask = 0;
    bool first = true;
    // All source values are collected before any destination is written. The destination may be
    // the source register, and a lane processed later would then read a value that has already
    // been replaced.
    for (int l = 0; l < n; ++l) {
      if (!(members >> l & 1)) continue;
      // The form with six operands has a predicate destination in second place, which moves every
      // source up by one.
      a[l] = value(*lanes[l], in.ops[in.nops == 6 ? 2 : 1]);
      ad[l] = defined(*lanes[l], in.ops[in.nops == 6 ? 2 : 1]);
      const uint32_t m = static_cast<uint32_t>(value(*lanes[l], in.ops[in.nops - 1]));
      if (!first && m != mask) fail(*lanes[l], &in, "shfl.sync with mismatched member masks");
      mask = m, first = false;
    }
    for (int l = 0; l < 32; ++l)
      if ((mask >> l & 1) && (l >= n || lanes[l]->done)) fail(*lanes[0], &in, "shfl.sync mask names an exited lane");
    const bool has_pred = in.nops == 6;
    for (int l = 0; l < n; ++l) {
      Thread& t = *lanes[l];
      if (!(members >> l & 1)) continue;
      const Operand* o = in.ops;
      const uint32_t b = static_cast<uint32_t>(value(t, o[has_pred ? 3 : 2]));
      const uint32_t c = static_cast<uint32_t>(value(t, o[has_pred ? 4 : 3]));
      // `c` holds the lane limit in its low five bits and the segment mask in bits 8 to 12. With c
      // = 0x1807 the segment mask is 24 and the limit 7, so lane 10 has min_lane 8 and max_lane
      // 15: the shuffle stays within its group of eight.
      const uint32_t bval = b & 31, cval = c & 31, seg = (c >> 8) & 31;
      const uint32_t max_lane = (l & seg) | (cval & ~seg), min_lane = l & seg;
      int j = l;
      bool valid;
      switch (in.shfl) {
        case kShflUp: j = l - static_cast<int>(bval); valid = j >= static_cast<int>(max_lane); break;
        case kShflDown: j = l + static_cast<int>(bval); valid = j <= static_cast<int>(max_lane); break;
        case kShflBfly: j = l ^ static_cast<int>(bval); valid = j <= static_cast<int>(max_lane); break;
        default: j = static_cast<int>(min_lane | (bval & ~seg)); valid = j <= static_cast<int>(max_lane); break;
      }
      // A lane whose source falls outside its segment keeps its own value, and the predicate tells
      // it so. Shifting down by 1 with limit 31, lane 31 would need lane 32 and gets its own value
      // instead.
      if (!valid) j = l;
      if (!(mask >> j & 1)) fail(t, &in, "shfl.sync reads a lane outside the member mask");
      set(t, o[0], a[j] & 0xffffffffu, ad[j] && defined(t, o[has_pred ? 3 : 2]));
      if (has_pred) set(t, o[1], valid ? 1 : 0, true);
    }
  }
  void warp_sync(Thread** lanes, int n, uint32_t members, const Instr& in) {
    int lead = -1;
    for (int l = 0; l < n; ++l) {
      if (!(members >> l & 1)) continue;
      if (lead < 0) lead = l;
      // Compared by value, since the mask may come from a register that differs between lanes.
      if (value(*lanes[l], in.ops[0]) != value(*lanes[lead], in.ops[0]))
        fail(*lanes[l], &in, "bar.warp.sync with mismatched member masks");
    }
    // Orders memory among the member lanes: join their clocks.
    std::vector<uint32_t> join(nthreads, 0);
    for (int l = 0; l < n; ++l)
      if (members >> l & 1)
        for (int k = 0; k < nthreads; ++k) join[k] = std::max(join[k], lanes[l]->vc[k]);
    for (int l = 0; l < n; ++l) {
      if (!(members >> l & 1)) continue;
      for (int k = 0; k < nthreads; ++k) lanes[l]->vc[k] = join[k];
      // Ticks after the join for the same reason as at a barrier: later writes of a lane must not
      // look already known to the others.
      ++lanes[l]->vc[lanes[l]->tid];
    }
  }

  // stmatrix / ldmatrix .m8n8 .b16: lanes 8j..8j+7 give the row addresses of matrix j; register j
  // of lane l holds row l/4, columns 2(l%4) and 2(l%4)+1.
  void matrix_copy(Thread** lanes, int n, const Instr& in) {
    if (n != 32) fail(*lanes[0], &in, "matrix copy in a partial warp");
    for (int l = 0; l < 32; ++l)
      if (lanes[l]->done) fail(*lanes[l], &in, "matrix copy with an exited lane");
    const bool store = in.op == Op::Stmatrix;
    const Operand& mem = store ? in.ops[0] : in.ops[1];
    const Operand& regs = store ? in.ops[1] : in.ops[0];
    const int matrices = in.vec;
    uint64_t row_address[32];
    for (int l = 0; l < 8 * matrices; ++l) {
      const uint64_t a = effective(*lanes[l], in, mem);
      const Resolved r = resolve(in.space == Space::Generic ? Space::Generic : Space::Shared, a);
      if (r.space != Space::Shared) fail(*lanes[l], &in, "matrix copy address outside shared memory", a, true);
      if (checks) check_alignment(*lanes[l], in, r.address, 16, "shared");
      row_address[l] = r.address;
    }
    for (int j = 0; j < matrices; ++j) {
      // A matrix is one request of eight 16-byte rows. Eight lanes form one phase, so it costs a
      // single wavefront if the rows fall in different banks, as contiguous rows do.
      Bank_request req;
      req.line = in.line;
      req.bytes = 16;
      req.lanes = 8;
      std::fill(std::begin(req.used), std::end(req.used), false);
      for (int row = 0; row < 8; ++row) req.address[row] = static_cast<uint32_t>(row_address[8 * j + row]), req.used[row] = true;
      count_bank_request(req);
      for (int l = 0; l < 32; ++l) {
        Thread& t = *lanes[l];
        const int32_t slot = entry.vec_slots[regs.vec_begin + j];
        for (int h = 0; h < 2; ++h) {
          const int R = l / 4, C = 2 * (l % 4) + h;
          // Transposition swaps the roles of row and column in memory. Lane 9 with h = 1 holds row
          // 2, column 3: normally at row address 2 plus 6 bytes, transposed at row address 3 plus
          // 4 bytes.
          const uint64_t addr = in.trans ? row_address[8 * j + C] + 2 * R : row_address[8 * j + R] + 2 * C;
          uint8_t buf[2];
          if (store) {
            const uint16_t v = static_cast<uint16_t>(t.r[slot] >> (16 * h));
            std::memcpy(buf, &v, 2);
            access(t, in, {Space::Shared, addr}, 2, buf, true, t.d[slot], false);
          } else {
            const bool def = access(t, in, {Space::Shared, addr}, 2, buf, false, true, false);
            uint16_t v;
            std::memcpy(&v, buf, 2);
            // The two halves arrive one after the other, and each replaces only its own 16 bits.
            // The register is defined if both halves are: the first sets the flag and the second
            // can only clear it.
            set_slot(t, slot, (t.r[slot] & ~(0xffffull << (16 * h))) | (static_cast<uint64_t>(v) << (16 * h)),
                     h == 0 ? def : (t.d[slot] && def));
          }
        }
      }
    }
  }

  // ---- warpgroup MMA ----
  struct Descriptor {
    // Addresses and strides here are in bytes; the descriptor stores them in units of 16, so a
    // field of 0x40 stands for 1024.
    uint32_t start, lbo, sbo, base_offset, mode;
  };
  // Splits the 64-bit descriptor: 14 bits each at positions 0, 16 and 32 for the start and the two
  // strides, three bits at 49 for the base offset and the top two for the layout mode.
  static Descriptor decode(uint64_t d) {
    return {static_cast<uint32_t>((d & 0x3fff) << 4), static_cast<uint32_t>(((d >> 16) & 0x3fff) << 4),
            static_cast<uint32_t>(((d >> 32) & 0x3fff) << 4), static_cast<uint32_t>((d >> 49) & 7),
            static_cast<uint32_t>(d >> 62)};
  }
  // Shared address of element (mn, k) of a 16-bit operand described by `d`.
  static uint32_t operand_address(const Descriptor& d, int mn, int k, bool mn_major) {
    if (d.mode == 0) {  // interleaved 8x8 core matrices of 16 bytes per row
      if (!mn_major) return d.start + (mn >> 3) * d.sbo + (mn & 7) * 16 + (k >> 3) * d.lbo + (k & 7) * 2;
      return d.start + (k >> 3) * d.lbo + (k & 7) * 16 + (mn >> 3) * d.sbo + (mn & 7) * 2;
    }
    // Bytes per contiguous row in the swizzled modes. The mask below spans the 16-byte pieces of
    // one row: 7 for 128 bytes, 3 for 64 and 1 for 32.
    const uint32_t width = d.mode == 1 ? 128 : d.mode == 2 ? 64 : 32;
    const uint32_t mask = width / 16 - 1;
    uint32_t a;
    if (!mn_major) a = d.start + (mn >> 3) * d.sbo + (mn & 7) * width + 2 * k;
    else a = d.start + (mn / (width / 2)) * d.lbo + (k >> 3) * d.sbo + (k & 7) * width + 2 * (mn % (width / 2));
    // Swizzling permutes the 16-byte pieces of a row depending on the row's number, counted in
    // units of 128 bytes from the base offset. With 128-byte rows and base offset 0, address 0x480
    // lies in unit 9, the phase is 1, and the piece moves to 0x490. With base offset 1 the phase
    // is 0 and it stays.
    const uint32_t phase = ((a >> 7) - d.base_offset) & mask;
    return a ^ (phase << 4);
  }

  // Runs with all 128 threads stopped at `in`, as `warpgroup_ready` has established, and releases
  // them at the end. `wg` is indexed by the thread's position within the group.
  void warpgroup_collective(int g, const Instr& in) {
    Thread* wg[128];
    const int count = std::min(128, nthreads - g * 128);
    if (count != 128) fail(threads[g * 128], &in, "warpgroup instruction in a block without a whole warpgroup");
    for (int i = 0; i < 128; ++i) wg[i] = &threads[g * 128 + i];
    switch (in.op) {
      case Op::WgmmaFence:
        for (Thread* t : wg) ++t->fences_run;
        break;
      case Op::WgmmaCommit:
        for (Thread* t : wg) t->wgmma_groups.push_back(std::move(t->wgmma_uncommitted)), t->wgmma_uncommitted.clear();
        // Closes the ranges issued so far as one group, in step with the threads' own group
        // queues, so that a later wait retires the same groups in all of them.
        inflight_by_group[g].push_back(-1);  // group separator
        pending_group_seq[g].push_back(uncommitted_seq[g]);
        break;
      case Op::WgmmaWait: {
        // The number of groups that may stay pending is read from the first thread and applied to
        // the whole group.
        const size_t keep = static_cast<size_t>(value(*wg[0], in.ops[0]));
        for (Thread* t : wg)
          while (t->wgmma_groups.size() > keep) {
            // Undoes one lock for each time an MMA of this group took the register. One that is
            // also held by a later group stays locked.
            for (int32_t s : t->wgmma_groups.front()) --t->locked[s], --t->locked_total;
            t->wgmma_groups.pop_front();
          }
        retire_mma_ranges(g, keep);
        uint32_t done = 0;
        while (pending_group_seq[g].size() > keep) {
          done = std::max(done, pending_group_seq[g].front());
          pending_group_seq[g].pop_front();
        }
        // Zero means that nothing was retired or that the retired groups were committed before any
        // MMA, because numbering starts at 1. No completion has to be recorded then.
        if (done) {
          Mma_wait w{done, std::vector<uint32_t>(128)};
          // The tick makes the wait visible in the clocks: another thread holds a value this high
          // only if it synchronised with the waiter after the wait, which is what
          // `ordered_after_mma` tests.
          for (int i = 0; i < 128; ++i) w.post_clock[i] = ++wg[i]->vc[wg[i]->tid];
          mma_waits[g].push_back(std::move(w));
        }
        break;
      }
      case Op::WgmmaMma: mma(g, wg, in); break;
      default: break;
    }
    for (Thread* t : wg) t->wait = Wait::None, ++t->pc;
  }
  void retire_mma_ranges(int g, size_t keep) {
    // inflight_by_group[g] lists range indices with -1 closing each committed group.
    std::vector<int>& list = inflight_by_group[g];
    size_t groups = std::count(list.begin(), list.end(), -1);
    while (groups > keep) {
      auto sep = std::find(list.begin(), list.end(), -1);
      // Retired ranges are emptied rather than erased, since the other lists hold indices into the
      // vector that erasing would shift.
      for (auto it = list.begin(); it != sep; ++it) inflight_mma[*it].end = inflight_mma[*it].begin;  // retired
      list.erase(list.begin(), sep + 1);
      --groups;
    }
    if (list.empty()) {
      bool any = false;
      for (auto& l : inflight_by_group) any = any || !l.empty();
      // Indices no longer matter once no warpgroup has any range listed, so the vector can be
      // cleared and stays short for the scan on each shared write.
      if (!any) inflight_mma.clear();
    }
  }

  // Computes the product at issue, although the kernel may use it only after the wait; the
  // register locks and in-flight ranges recorded at the end enforce that delay. The steps are:
  // agree on the operands, check fences, gather A and B, multiply, scatter the result to the
  // threads' registers, then lock them.
  void mma(int g, Thread** wg, const Instr& in) {
    const Operand* o = in.ops;
    const int N = in.shape_n;
    const bool a_in_registers = o[1].kind == Operand::Vec;
    const uint64_t b_desc = value(*wg[0], o[2]);
    const uint64_t a_desc = a_in_registers ? 0 : value(*wg[0], o[1]);
    const bool scale_d = value(*wg[0], o[3]) != 0;
    const int scale_a = static_cast<int>(o[4].imm), scale_b = static_cast<int>(o[5].imm);
    // The A-in-registers form has no transpose flag for A, so the flag for B moves one operand
    // forward.
    const bool trans_a = a_in_registers ? false : o[6].imm != 0;
    const bool trans_b = a_in_registers ? o[6].imm != 0 : o[7].imm != 0;
    for (int i = 1; i < 128; ++i) {
      if (value(*wg[i], o[2]) != b_desc || (!a_in_registers && value(*wg[i], o[1]) != a_desc))
        fail(*wg[i], &in, "wgmma descriptors differ across the warpgroup");
      if ((value(*wg[i], o[3]) != 0) != scale_d) fail(*wg[i], &in, "wgmma scale-d differs across the warpgroup");
    }
    if (checks)
      for (int i = 0; i < 128; ++i) {
        if (!defined(*wg[i], o[2]) || (!a_in_registers && !defined(*wg[i], o[1])))
          fail(*wg[i], &in, "wgmma descriptor computed from memory nobody wrote");
      }
    if (checks) check_fenced_operands(wg, in, a_in_registers);
    // Numbers run across all warpgroups of the block, and the last one issued stands for
    // everything before it in the group that the next commit closes.
    uncommitted_seq[g] = ++mma_counter;
    std::vector<uint32_t> joined(nthreads, 0);
    if (checks)
      for (int i = 0; i < 128; ++i)
        for (int k = 0; k < nthreads; ++k) joined[k] = std::max(joined[k], wg[i]->vc[k]);
    const bool bf16 = in.type2 == Type::BF16;
    auto to_float = [bf16](uint16_t h) { return bf16 ? bf16_to_f32(h) : f16_to_f32(h); };
    float A[64][16];
    // Definedness is kept per row of A and per column of B. Each element of the product sums over
    // the whole shared dimension, so one undefined input taints its entire row or column of
    // results and nothing finer is needed.
    bool a_row_def[64];
    std::fill(std::begin(a_row_def), std::end(a_row_def), true);
    const Descriptor bd = decode(b_desc);
    std::vector<std::pair<uint32_t, uint32_t>> read_extent;
    auto read_operand = [&](const Descriptor& d, int mn, int k, bool mn_major, bool& def) {
      const uint32_t addr = operand_address(d, mn, k, mn_major);
      if (addr < kReservedShared || addr + 2 > shared_size || addr % 2)
        fail(*wg[0], &in, "wgmma operand outside shared memory", addr, true);
      if (checks) mma_read_check(*wg[0], joined.data(), in, addr);
      def = def && smem_def[addr] && smem_def[addr + 1];
      uint16_t h;
      std::memcpy(&h, &smem[addr], 2);
      return to_float(h);
    };
    uint32_t lo = ~0u, hi = 0;
    auto extent = [&](const Descriptor& d, int mn_count, bool mn_major) {
      for (int mn : {0, mn_count - 1})
        for (int k : {0, 15}) {
          // The swizzle moves data within address bits 4 to 6 only, so rounding to 128 bytes makes
          // the corners independent of it.
          const uint32_t a = operand_address(d, mn, k, mn_major) & ~127u;
          lo = std::min(lo, a);
          hi = std::max(hi, a + 128);
        }
    };
    if (a_in_registers) {
      for (int i = 0; i < 128; ++i) {
        Thread& t = *wg[i];
        for (int e = 0; e < 8; ++e) {
          const int32_t slot = entry.vec_slots[o[1].vec_begin + e / 2];
          // Fragment layout: each warp holds 16 rows, four lanes share a row, and elements come in
          // pairs. Thread 37 is lane 5 of warp 1, and its element 3 is row 16 + 1 + 8 = 25, k = 2
          // + 1 = 3, taken from the upper half of register 1.
          const int row = 16 * (i >> 5) + ((i & 31) >> 2) + 8 * ((e >> 1) & 1);
          const int k = 8 * (e >> 2) + 2 * (i & 3) + (e & 1);
          A[row][k] = to_float(static_cast<uint16_t>(t.r[slot] >> (16 * (e & 1))));
          a_row_def[row] = a_row_def[row] && t.d[slot];
        }
      }
    } else {
      const Descriptor ad = decode(a_desc);
      for (int m = 0; m < 64; ++m)
        for (int k = 0; k < 16; ++k) A[m][k] = read_operand(ad, m, k, trans_a, a_row_def[m]);
      extent(ad, 64, trans_a);
    }
    std::vector<float> B(16 * N);
    std::vector<uint8_t> b_col_def(N, 1);
    for (int n = 0; n < N; ++n) {
      bool def = true;
      // Stored with k as the outer index, so the inner loop of the multiplication runs over
      // contiguous columns.
      for (int k = 0; k < 16; ++k) B[k * N + n] = read_operand(bd, n, k, trans_b, def);
      b_col_def[n] = def;
    }
    extent(bd, N, trans_b);
    // The scales act through their sign alone; negating both operands leaves the product as it
    // was.
    if (scale_a < 0)
      for (auto& row : A)
        for (float& v : row) v = -v;
    if (scale_b < 0)
      for (float& v : B) v = -v;

    // D = A x B (+ D): each thread's registers hold its fragment of D.
    std::vector<float> D(64 * N, 0.0f);
    for (int m = 0; m < 64; ++m) {
      float* d = &D[m * N];
      for (int k = 0; k < 16; ++k) {
        const float a = A[m][k];
        const float* b = &B[k * N];
        for (int n = 0; n < N; ++n) d[n] += a * b[n];
      }
    }
    counters.mma_multiply_adds += 64ull * N * 16;
    for (int i = 0; i < 128; ++i) {
      Thread& t = *wg[i];
      // 64 x N elements over 128 threads are N/2 registers each, laid out like the A fragment: for
      // thread 37, register 6 is row 25 and column 8 + 2 = 10.
      for (int e = 0; e < N / 2; ++e) {
        const int32_t slot = entry.vec_slots[o[0].vec_begin + e];
        const int row = 16 * (i >> 5) + ((i & 31) >> 2) + 8 * ((e >> 1) & 1);
        const int col = 8 * (e >> 2) + 2 * (i & 3) + (e & 1);
        const float old = scale_d ? as_f32(t.r[slot]) : 0.0f;
        const bool def = (!scale_d || t.d[slot]) && a_row_def[row] && b_col_def[col];
        // Written directly, without `set_slot`, so that the result does not count as a write by
        // the thread and a following MMA can accumulate on it without another fence.
        t.r[slot] = f32_bits(old + D[row * N + col]);
        t.d[slot] = def;
        if (checks) {
          ++t.locked[slot], ++t.locked_total;
          t.wgmma_uncommitted.push_back(slot);
        }
      }
      // The A fragment is locked as well: the kernel must not overwrite it before the MMA that
      // reads it is known to be complete.
      if (checks && a_in_registers)
        for (int e = 0; e < 4; ++e) {
          const int32_t slot = entry.vec_slots[o[1].vec_begin + e];
          ++t.locked[slot], ++t.locked_total;
          t.wgmma_uncommitted.push_back(slot);
        }
    }
    if (checks) {
      inflight_mma.push_back({lo, hi});
      inflight_by_group[g].push_back(static_cast<int>(inflight_mma.size()) - 1);
    }
    std::ostringstream shape;
    shape << "m64n" << N << "k16." << (bf16 ? "bf16" : "f16") << (a_in_registers ? ".RS" : ".SS");
    ++counters.wgmma_by_shape[shape.str()];
  }
  // Registers the threads wrote after the last wgmma.fence must not be the accumulators or the A
  // fragment of a wgmma (the fence orders the threads' register accesses before the MMA's).
  void check_fenced_operands(Thread** wg, const Instr& in, bool a_in_registers) {
    for (int i = 0; i < 128; ++i) {
      Thread& t = *wg[i];
      auto check = [&](const Operand& o) {
        for (int e = 0; e < o.vec_count; ++e) {
          const int32_t slot = entry.vec_slots[o.vec_begin + e];
          // Equal counts mean that no wgmma.fence has run since the write. Registers that were
          // never written hold kNeverWritten and pass.
          if (t.written_at[slot] == t.fences_run)
            fail(t, &in, "register " + entry.slot_names[slot] +
                             " is written after the last wgmma.fence and is an operand of this wgmma");
        }
      };
      check(in.ops[0]);
      if (a_in_registers) check(in.ops[1]);
    }
  }
  // The MMA's read of shared address `addr`: ordered after its last generic write, which the writer
  // must have fenced for the async proxy before the read.
  // The MMA is issued once the whole warpgroup has arrived, so it is ordered after whatever any of
  // its threads is ordered after: `joined` is the join of their clocks.
  void mma_read_check(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr) {
    // Elements are 16 bits wide while the bookkeeping is per byte, and the two bytes can have
    // different writers.
    for (uint32_t byte = addr; byte < addr + 2; ++byte) mma_read_check_byte(issuer, joined, in, byte);
  }
  void mma_read_check_byte(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr) {
    Granule& g = granules[addr];
    if (g.pending_copies) fail(issuer, &in, "wgmma reads shared memory that a pending cp.async writes", addr, true);
    // Nobody wrote the byte, so there is no order to check. The read is still recorded, so that a
    // later write must come after the MMA's completion.
    if (g.writer < 0) {
      g.mma_group = static_cast<int8_t>(issuer.tid / 128);
      g.mma_seq = mma_counter;
      return;
    }
    if (!ordered_after(joined, g.writer, g.write_clock))
      fail(issuer, &in, "shared-memory race: wgmma reads a location thread " + std::to_string(g.writer) +
                            " wrote without a barrier between", addr, true);
    if (g.needs_proxy_fence) {
      const Thread& w = threads[g.writer];
      // Fences are sorted by the writer's sequence number, and this finds the first one issued
      // after the write. If the byte was write 5 and fences were recorded at 3 and 8, the second
      // is picked. Its clock must also be known to the group, as a fence that no barrier has
      // passed on does not help.
      auto f = std::lower_bound(w.fences.begin(), w.fences.end(), std::make_pair(g.write_seq, 0u));
      const bool fenced = f != w.fences.end() && ordered_after(joined, g.writer, f->second);
      if (!fenced)
        fail(issuer, &in, "wgmma reads shared memory that thread " + std::to_string(g.writer) +
                              " wrote through the generic proxy with no fence.proxy.async ordered before the read", addr, true);
      // Established once for this write, so later MMAs skip the search; the next write to the byte
      // sets the flag again.
      g.needs_proxy_fence = false;
    }
    g.mma_group = static_cast<int8_t>(issuer.tid / 128);
    g.mma_seq = mma_counter;
  }

  // ---- the block ----
  void run(unsigned bx, unsigned by, unsigned bz) {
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
    live_lanes.assign((nthreads + 31) / 32, 0);
    for (int i = 0; i < nthreads; ++i) ++live_lanes[i / 32];
    for (int i = 0; i < nthreads; ++i) {
      Thread& t = threads[i];
      t = Thread{};
      t.tid = static_cast<uint32_t>(i);
      t.r = &regs[static_cast<size_t>(i) * entry.num_slots];
      t.d = &defs[static_cast<size_t>(i) * entry.num_slots];
      t.written_at = &write_epochs[static_cast<size_t>(i) * entry.num_slots];
      t.locked = &locks[static_cast<size_t>(i) * entry.num_slots];
      t.vc = &clocks[static_cast<size_t>(i) * nthreads];
      // Starts at 1 while the others' entries for this thread are 0, so accesses made before any
      // barrier already count as unordered between threads.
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
      // A deadlock is a pass in which no thread ran and no collective executed: nothing is left
      // that could wake anyone. A released thread runs on the next pass, so one idle check is
      // enough.
      if (!resolve_collectives() && !ran) deadlock();
    }
    for (Thread& t : threads) {
      if (!t.copy_groups.empty() || !t.uncommitted.empty())
        if (checks) fail(t, nullptr, "thread exited with cp.async copies never waited for");
      if (!t.wgmma_groups.empty() && checks) fail(t, nullptr, "thread exited with a wgmma group never waited for");
      counters.instructions += t.instructions;
    }
    // Requests that fewer than 32 lanes joined, from partial warps or divergent code, are counted
    // with the lanes they have. They have to be cleared, because the next block uses the same
    // keys.
    for (auto& [key, r] : bank_requests) count_bank_request(r);
    bank_requests.clear();
  }
  [[noreturn]] void deadlock() {
    std::ostringstream s;
    s << "deadlock: every remaining thread waits (kernel " << entry.name << ", block (" << ctaid[0] << "," << ctaid[1]
      << "," << ctaid[2] << "));";
    for (int w = 0; w < (nthreads + 31) / 32; ++w) {
      // Lanes at the same place are merged into one entry with a count, so a large block still
      // gives a readable message.
      std::map<std::string, int> where_lanes;
      for (int l = 0; l < 32 && w * 32 + l < nthreads; ++l) {
        const Thread& t = threads[w * 32 + l];
        std::string p;
        if (t.done) p = "exited";
        else if (t.wait == Wait::Barrier) p = "barrier " + std::to_string(t.barrier) + " after PTX line " + std::to_string(entry.code[t.pc - 1].line);
        else p = "PTX line " + std::to_string(entry.code[t.pc].line);
        ++where_lanes[p];
      }
      s << " warp " << w << ":";
      for (auto& [p, n] : where_lanes) s << " " << n << " lanes at " << p << ";";
    }
    throw Error{s.str()};
  }
};

}  // namespace

// Adds another set of totals to this one. Keys missing from the maps start at 0, so results of
// workers that met different shapes or lines combine correctly.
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
  for (auto& [k, v] : o.extra_wavefronts_by_line) extra_wavefronts_by_line[k] += v;
}

std::string Launch_report::summary() const {
  std::ostringstream s;
  s << kernel << " grid (" << grid[0] << "," << grid[1] << "," << grid[2] << ") block (" << block[0] << "," << block[1]
    << "," << block[2] << "), " << dynamic_shared << " B dynamic shared, " << seconds << " s\n";
  s << "  instructions " << counters.instructions << ", multiply-adds " << counters.mma_multiply_adds
    << ", barrier waits " << counters.barrier_waits << "\n";
  s << "  shared requests " << counters.shared_requests << ", wavefronts " << counters.shared_wavefronts
    << ", extra (bank conflicts) " << counters.shared_extra_wavefronts << "\n";
  for (auto& [k, v] : counters.wgmma_by_shape) s << "  wgmma " << k << ": " << v << "\n";
  for (auto& [k, v] : counters.bytes_read) s << "  read " << k << ": " << v << " B\n";
  for (auto& [k, v] : counters.bytes_written) s << "  written " << k << ": " << v << " B\n";
  // Reports only the PTX line with the most extra wavefronts and the number of lines affected; the
  // full table stays in the counters.
  if (!counters.extra_wavefronts_by_line.empty()) {
    auto worst = std::max_element(counters.extra_wavefronts_by_line.begin(), counters.extra_wavefronts_by_line.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    s << "  bank conflicts at " << counters.extra_wavefronts_by_line.size() << " PTX lines, most at line "
      << worst->first << " (" << worst->second << " extra wavefronts)\n";
  }
  for (const std::string& e : errors) s << "  error: " << e << "\n";
  return s.str();
}

// The cores this process may run on (taskset and container limits), not all of the machine's.
static int usable_cores() {
  cpu_set_t set;
  // At least 1 even if the mask comes back empty, since the result is used as the number of
  // workers.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Spreads the blocks over host threads, each with its own Block_runner, and merges the results.
// Errors in the kernel do not throw from here but are returned in the report, so the caller has to
// look at `errors`.
Launch_report run_grid(Device& d, const Module& module, const Entry& entry, const unsigned grid[3],
                       const unsigned block[3], uint64_t dynamic_shared, const void* params) {
  Launch_report report;
  report.kernel = entry.name;
  std::copy(grid, grid + 3, report.grid);
  std::copy(block, block + 3, report.block);
  report.dynamic_shared = dynamic_shared;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t blocks = static_cast<uint64_t>(grid[0]) * grid[1] * grid[2];
  int workers = d.config.worker_threads > 0 ? d.config.worker_threads : usable_cores();
  // No more workers than blocks, as each allocates a full block's state. An empty grid still gets
  // one worker, which finds nothing to do and returns.
  workers = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(workers, blocks)));
  // The next block to hand out. Workers take blocks one at a time, which evens out blocks of
  // different length.
  std::atomic<uint64_t> next{0};
  std::mutex merge;
  std::vector<std::pair<uint64_t, std::string>> errors;
  std::vector<std::pair<uint64_t, std::string>> outputs;
  std::map<std::string, std::pair<uint64_t, uint64_t>> traffic;
  const uint8_t* param_bytes = static_cast<const uint8_t*>(params);
  auto work = [&] {
    Block_runner runner(d, module, entry, grid, block, dynamic_shared, param_bytes, d.config.checks);
    for (;;) {
      const uint64_t b = next.fetch_add(1);
      if (b >= blocks) break;
      {
        std::lock_guard<std::mutex> lock(merge);
        // After an error no further blocks start, but those already running finish, so several
        // errors can be reported. A runner whose block failed also stops here and never reuses its
        // half-finished state.
        if (!errors.empty()) break;
      }
      // Splits the running number with x fastest: in a grid of 4 x 2 x 1, block 6 is x = 2, y = 1,
      // z = 0.
      const unsigned bx = static_cast<unsigned>(b % grid[0]), by = static_cast<unsigned>((b / grid[0]) % grid[1]),
                     bz = static_cast<unsigned>(b / (static_cast<uint64_t>(grid[0]) * grid[1]));
      runner.output.clear();
      // Caught inside the worker, because an exception that leaves a std::thread's function ends
      // the whole process.
      try {
        runner.run(bx, by, bz);
      } catch (const Error& e) {
        std::lock_guard<std::mutex> lock(merge);
        errors.emplace_back(b, e.text);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(merge);
        errors.emplace_back(b, e.what());
      }
      // Also kept for a block that failed, so what the kernel printed before the error is not
      // lost.
      if (!runner.output.empty()) {
        std::lock_guard<std::mutex> lock(merge);
        outputs.emplace_back(b, runner.output);
      }
    }
    // Counters and traffic are merged once per worker, after its last block, so the simulation
    // itself does not contend for the lock.
    std::lock_guard<std::mutex> lock(merge);
    report.counters.add(runner.counters);
    for (auto& [a, rw] : runner.traffic) {
      // Buffers with the same name are added together, and all those without one go under a common
      // label.
      auto& t = traffic[a->name.empty() ? "unnamed" : a->name];
      t.first += rw.first;
      t.second += rw.second;
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker too; with one worker no thread is created
  // at all.
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Sorted by block number, so messages and printed text come in the same order however the host
  // scheduled the workers.
  std::sort(errors.begin(), errors.end());
  std::sort(outputs.begin(), outputs.end());
  for (auto& [b, e] : errors) report.errors.push_back(e);
  for (auto& [b, o] : outputs) report.device_output += o;
  for (auto& [name, rw] : traffic) {
    // Buffers that were only read, or only written, appear in just the one table.
    if (rw.first) report.counters.bytes_read[name] += rw.first;
    if (rw.second) report.counters.bytes_written[name] += rw.second;
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace zemu
