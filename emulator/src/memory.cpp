// The memory model: state spaces and generic addressing, loads and stores with definedness per
// byte, and the checks of global, shared and local accesses (bounds, alignment, freed memory,
// shared-memory races per byte with vector clocks).
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/mman.h>

#include "block.h"

namespace zemu {

// Reserves three window sizes of address space without access and rounds up to a multiple of the
// size, so two aligned windows fit wherever the mapping lands. With a size of 16 and a mapping at
// 20, the base is 35 / 16 * 16 = 32, and the windows 32..47 and 48..63 lie inside 20..67. The
// mapping is kept, so no later host mapping is placed in the windows.
const Windows& windows() {
  static const Windows w = [] {
    constexpr uint64_t kSize = Windows::kSize;
    void* p = mmap(nullptr, 3 * kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const uint64_t base = (reinterpret_cast<uint64_t>(p) + kSize - 1) / kSize * kSize;
    return Windows{base, base + kSize};
  }();
  return w;
}

// The base is a register, a symbol's address, or zero when the operand has neither, so that a bare
// immediate is an absolute address. The sum wraps modulo 2^64.
uint64_t Block_runner::effective(Thread& t, const Instr& in, const Operand& op) {
  uint64_t base = 0;
  if (op.reg >= 0) {
    if (checks && !t.d[op.reg]) fail(t, &in, "address computed from a value nobody wrote");
    base = t.r[op.reg];
  } else if (op.symbol >= 0) {
    base = symbol_address(entry.symbols[op.symbol]);
  }
  return base + static_cast<uint64_t>(op.imm);
}

// Bounds and freed memory are tested even when checks are off, because access() copies through the
// returned allocation's host pointer. The whole range has to lie in one allocation: running over
// into a neighbour fails too.
Allocation* Block_runner::global_allocation(Thread& t, const Instr& in, uint64_t address, uint64_t bytes) {
  Allocation* a = device.find(address);
  if (!a || address + bytes > a->base + a->size)
    fail(t, &in, "out-of-bounds global access of " + std::to_string(bytes) + " bytes" + where_in_allocations(address), address,
         true);
  if (a->freed) fail(t, &in, "access to freed global memory" + where_in_allocations(address), address, true);
  return a;
}

// Where an address lies among the allocations: in one, or past the end of the nearest below it.
std::string Block_runner::where_in_allocations(uint64_t address) const {
  const Allocation* below = nullptr;
  // Both maps are ordered by base, so the entry before upper_bound is the nearest one starting at
  // or below the address. Live and freed candidates compete by higher base, and a live one wins a
  // tie.
  for (const auto* map : {&device.allocations, &device.freed}) {
    auto it = map->upper_bound(address);
    if (it != map->begin() && (!below || std::prev(it)->second.base > below->base)) below = &std::prev(it)->second;
  }
  if (!below) return ", below every allocation";
  const std::string name = "'" + (below->name.empty() ? std::string("unnamed") : below->name) + "' (" +
                           std::to_string(below->size) + " bytes" + (below->freed ? ", freed" : "") + ")";
  // For 100 bytes at base 1000, address 1040 reads "at offset 40", and address 1108 reads "8 bytes
  // past the end".
  const uint64_t offset = address - below->base;
  if (offset < below->size) return " at offset " + std::to_string(offset) + " of " + name;
  return ", " + std::to_string(offset - below->size) + " bytes past the end of " + name;
}

// Marks bytes [offset, offset + bytes) of an allocation in a bit map of it.
static void mark_touched(std::vector<uint64_t>& bits, uint64_t size, uint64_t offset, uint64_t bytes) {
  // The map is made at the first touch, one bit per byte rounded up to whole words: 100 bytes take
  // 2 words. The grid runner ORs the maps of its block runners, so a byte touched by several
  // blocks counts once.
  if (bits.empty()) bits.assign((size + 63) / 64, 0);
  for (uint64_t b = offset; b < offset + bytes; ++b) bits[b / 64] |= 1ull << (b % 64);
}

// A size that is not a power of two passes at any address. Callers cap the size at 16, so a
// 32-byte access needs only 16-byte alignment.
void Block_runner::check_alignment(Thread& t, const Instr& in, uint64_t address, uint64_t bytes, const char* space) {
  const uint64_t align = (bytes & (bytes - 1)) == 0 ? bytes : 1;
  if (address % align != 0) fail(t, &in, std::string("misaligned ") + space + " access", address, true);
}

// With hardware_tolerances this returns after a warning, so callers must be able to carry on and
// record the access. Warps are 32 consecutive thread ids: threads 37 and 40 share warp 1, while 31
// and 32 do not share one.
void Block_runner::race(Thread& t, const Instr& in, const std::string& what, int32_t other, uint64_t address) {
  const std::string report = what + std::to_string(other);
  if (!device.config.hardware_tolerances) fail(t, &in, report, address, true);
  const bool same_warp = other / 32 == static_cast<int32_t>(t.tid / 32);
  warn(same_warp ? "race in a warp" : "race between warps",
       report + (same_warp ? ", a lane of its warp" : ", of another warp") + " (" + where(t, &in) + ")");
}

// Tests each byte against its recorded history, then adds this access to it. A read conflicts only
// with the last write; a write also conflicts with earlier reads and with wgmma reads. With checks
// off no history is kept at all.
void Block_runner::shared_access(Thread& t, const Instr& in, uint64_t offset, uint64_t bytes, bool write) {
  if (!checks) return;
  for (uint64_t a = offset; a < offset + bytes; ++a) {
    Granule& g = granules[a];
    // mbarrier.init comes through here as a write before it marks its bytes, and may do so again
    // on an object already marked.
    if (g.mbarrier && in.op != Op::MbarrierInit)
      fail(t, &in, "mbarrier object accessed by an instruction other than the mbarrier ones", a, true);
    if (g.pending_copies)
      fail(t, &in, "shared memory accessed while a cp.async to it is pending", a, true);
    if (!ordered(t, g.writer, g.write_clock))
      race(t, in, std::string("shared-memory race: ") + (write ? "write" : "read") + " after an unordered write by thread ",
           g.writer, a);
    if (write) {
      // A reader of -2 means several unordered readers, held in read_vectors at index g.readers.
      // Entries are clock + 1, so 0 stands for a thread that has not read and the clock is rc[o] -
      // 1.
      if (g.reader == -2) {
        const std::vector<uint32_t>& rc = read_vectors[g.readers];
        for (int o = 0; o < nthreads; ++o)
          if (rc[o] && !ordered(t, o, rc[o] - 1)) race(t, in, "shared-memory race: write after an unordered read by thread ", o, a);
      } else if (!ordered(t, g.reader, g.read_clock)) {
        race(t, in, "shared-memory race: write after an unordered read by thread ", g.reader, a);
      }
      for (const Mma_range& m : inflight_mma)
        if (a >= m.begin && a < m.end)
          fail(t, &in, "shared memory written while a wgmma that reads it is in flight", a, true);
      if (g.mma_group >= 0 && !ordered_after_mma(t, g.mma_group, g.mma_seq))
        fail(t, &in, "shared-memory race: write after a wgmma read of warpgroup " + std::to_string(g.mma_group) +
                         " that no wait and barrier order before it", a, true);
      // The write replaces the older history: a later access ordered after this write is also
      // ordered after whatever the write itself was ordered after.
      g.mma_group = -1;
      g.writer = static_cast<int32_t>(t.tid);
      g.write_clock = t.vc[t.tid];
      // Numbers grow with every byte written by the thread, so the value a proxy fence saves
      // separates the writes before it from those after it.
      g.write_seq = ++t.write_seq;
      g.needs_proxy_fence = true;
      g.reader = -1;
    } else {
      record_read(t, g);
    }
  }
}

// The waits must be sorted by done_seq, as the search is binary. With waits done at 2 and 5,
// sequence 3 is covered by the wait at 5, and sequence 6 by none, which gives false.
bool Block_runner::ordered_after_mma(const Thread& t, int group, uint32_t seq) const {
  const std::vector<Mma_wait>& waits = mma_waits[group];
  auto w = std::lower_bound(waits.begin(), waits.end(), seq,
                            [](const Mma_wait& x, uint32_t s) { return x.done_seq < s; });
  if (w == waits.end()) return false;
  // Group 1 is threads 128..255. Having caught up with one of them past the wait is enough.
  for (int i = 0; i < 128; ++i)
    if (t.vc[group * 128 + i] >= w->post_clock[i]) return true;
  return false;
}

// One reader suffices while reads are ordered, since whatever follows the newer read also follows
// the older. The first unordered read switches the byte to a vector with a slot per thread.
void Block_runner::record_read(const Thread& t, Granule& g) {
  const int32_t me = static_cast<int32_t>(t.tid);
  if (g.reader == -2) {
    read_vectors[g.readers][t.tid] = t.vc[t.tid] + 1;
  } else if (g.reader < 0 || g.reader == me || ordered(t, g.reader, g.read_clock)) {
    g.reader = me;
    g.read_clock = t.vc[t.tid];
  } else {
    // If thread 3 read at clock 7 and thread 5 now reads at clock 2, slot 3 holds 8 and slot 5
    // holds 3. The granule keeps an index because growing read_vectors may move its elements.
    read_vectors.emplace_back(nthreads, 0);
    read_vectors.back()[g.reader] = g.read_clock + 1;
    read_vectors.back()[t.tid] = t.vc[t.tid] + 1;
    g.readers = static_cast<int32_t>(read_vectors.size()) - 1;
    g.reader = -2;
  }
}

// Moves bytes between data and the resolved space, along with their definedness. A load returns
// whether all its bytes were defined. byte_def, when given, carries definedness per byte in both
// directions; without it value_def covers the whole store.
bool Block_runner::access(Thread& t, const Instr& in, Resolved where, uint64_t bytes, uint8_t* data, bool write, bool value_def,
            bool count_banks, uint8_t* byte_def) {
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
      // Traffic counts repeats and touched does not: loading the same 4 bytes twice adds 8 to the
      // first and sets 4 bits in the second.
      auto& tr = traffic[a];
      auto& seen = touched[a];
      if (write) {
        // Undefined values may pass through shared and local memory, which keep the mark; storing
        // them to global memory is where they become an error.
        if (checks && !value_def) fail(t, &in, "value derived from memory nobody wrote is stored to global memory", where.address, true);
        // Blocks of a cooperative launch run on separate host threads, hence the atomic. Relaxed
        // order is enough for a count.
        if (cooperative) cooperative->global_writes.fetch_add(1, std::memory_order_relaxed);
        std::memcpy(p, data, bytes);
        std::memset(pd, 1, bytes);
        tr.second += bytes;
        mark_touched(seen.second, a->size, where.address - a->base, bytes);
        return true;
      }
      std::memcpy(data, p, bytes);
      tr.first += bytes;
      mark_touched(seen.first, a->size, where.address - a->base, bytes);
      return load_def(pd);
    }
    case Space::Shared: {
      if (where.address < kReservedShared || where.address + bytes > shared_size)
        fail(t, &in, "out-of-bounds shared access", where.address, true);
      if (checks) check_alignment(t, in, where.address, std::min<uint64_t>(bytes, 16), "shared");
      // Comes before the copy, so a fatal race leaves the bytes unchanged.
      shared_access(t, in, where.address, bytes, write);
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
      // Addresses from kCallParamBase up are the thread's own call parameters, readable and
      // writable; those below are the launch's parameters, which are read-only.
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

void Block_runner::load_store(Thread& t, const Instr& in) {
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
  // Only a single 4-byte global load is supported as a strong operation, and strong_load completes
  // it without the buffer below.
  if (in.sem != kWeak) {
    if (store || where.space != Space::Global || elem != 4 || n != 1) fail(t, &in, "unsupported strong memory operation");
    strong_load(t, in, where.address);
    return;
  }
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
      // A negative slot discards its element, though the bytes were still loaded, checked and
      // counted.
      if (slot < 0) continue;
      uint64_t v = 0;
      std::memcpy(&v, buf + k * elem, elem);
      // v starts at zero, so unsigned types are already zero-extended: byte 0xFF gives 255
      // unsigned and -1 signed.
      if (type_signed(in.type)) v = static_cast<uint64_t>(sign_extend(v, in.type));
      set_slot(t, slot, v, std::all_of(byte_def + k * elem, byte_def + (k + 1) * elem, [](uint8_t b) { return b != 0; }));
    }
  }
}

Step Block_runner::exec_load_store(Thread& t, const Instr& in) {
  load_store(t, in);
  return Step::Next;
}

// Cvta turns an offset into a generic address by adding the window's base, and the opposite form
// subtracts it. For other spaces the base is 0 and the address stays as it is.
Step Block_runner::exec_convert_address(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  const uint64_t v = value(t, o[1]);
  uint64_t base = 0;
  if (in.space == Space::Shared) base = windows().shared_base;
  if (in.space == Space::Local) base = windows().local_base;
  const uint64_t r = in.op == Op::Cvta ? v + base : v - base;
  set(t, o[0], r & width_mask(in.type), defined(t, o[1]));
  return Step::Next;
}

// prefetch.global.L2 [a]: brings the line holding a into L2, with no effect on the state the
// program sees. Checked as a load of a byte: a prefetch outside the buffers fetches what the
// kernel never reads, a fault of its addressing.
Step Block_runner::exec_prefetch(Thread& t, const Instr& in) {
  if (in.space != Space::Global) fail(t, &in, "prefetch outside the global state space is not supported");
  const uint64_t address = effective(t, in, in.ops[0]);
  // Looks the allocation up without going through access(), so a prefetch adds nothing to the
  // traffic or touched bytes.
  if (checks) global_allocation(t, in, address, 1);
  return Step::Next;
}

// fence.proxy.async: the thread's generic writes so far become visible to the async proxy (wgmma).
Step Block_runner::exec_proxy_fence(Thread& t, const Instr&) {
  // Writes numbered up to the saved write_seq precede this fence; the clock tells when the thread
  // issued it.
  t.fences.emplace_back(t.write_seq, t.vc[t.tid]);
  return Step::Next;
}

}  // namespace zemu
