// Asynchronous copies: cp.async with its source size and zero fill, commit groups and waits; the
// destinations count as pending (not to be touched) until the wait that completes them.
#include <cstring>

#include "block.h"

namespace zemu {

// A copy is issued, grouped and completed in three separate steps. Issuing checks the ranges,
// marks the destination bytes pending and queues a Copy on the thread; no data moves yet. A commit
// turns the queue into one group, and a wait retires groups oldest first, reading global memory
// only then. Queue and groups belong to the thread, while the granules it marks are shared by the
// block.
void Block_runner::cp_async(Thread& t, const Instr& in) {
  const Operand* o = in.ops;
  const uint64_t dst = effective(t, in, o[0]);
  const uint64_t src = effective(t, in, o[1]);
  const int bytes = static_cast<int>(value(t, o[2]));
  int src_bytes = bytes;
  if (in.nops > 3) {
    const bool predicate = o[3].kind == Operand::Reg && entry.slot_types[o[3].reg] == Type::Pred;
    if (predicate) src_bytes = value(t, o[3]) ? 0 : bytes;  // ignore-src
    else src_bytes = static_cast<int>(value(t, o[3]));
    if (src_bytes > bytes) fail(t, &in, "cp.async src-size larger than the copy");
  }
  const Resolved d = resolve(Space::Shared, dst);
  if (d.address < kReservedShared || d.address + bytes > shared_size) fail(t, &in, "out-of-bounds shared access", dst, true);
  if (checks) check_alignment(t, in, d.address, bytes, "shared");
  // With ignore-src set nothing will be read, so the source is neither looked up nor checked for
  // alignment.
  if (src_bytes > 0) {
    global_allocation(t, in, src, src_bytes);
    if (checks) check_alignment(t, in, src, bytes, "global");
  }
  if (checks) {
    shared_access(t, in, d.address, bytes, true);
    for (uint64_t a = d.address; a < d.address + bytes; ++a) ++granules[a].pending_copies;
  }
  bank_record(t, in, d.address, bytes);
  t.uncommitted.push_back({static_cast<uint32_t>(d.address), src, bytes, src_bytes});
}

// Retires groups from the front until keep remain; with keep or fewer queued it does nothing.
void Block_runner::complete_copies(Thread& t, const Instr& in, size_t keep) {
  while (t.copy_groups.size() > keep) {
    for (const Copy& c : t.copy_groups.front()) {
      uint8_t buf[16] = {};
      bool def = true;
      if (c.src_bytes > 0) def = access(t, in, {Space::Global, c.src}, c.src_bytes, buf, false, true);
      if (checks)
        for (uint64_t a = c.dst; a < c.dst + c.bytes; ++a) {
          --granules[a].pending_copies;
          // The copy counts as a write by the waiting thread at its current clock, so other
          // threads need a barrier after the wait.
          Granule& g = granules[a];
          g.writer = static_cast<int32_t>(t.tid);
          g.write_clock = t.vc[t.tid];
          g.write_seq = ++t.write_seq;
          g.needs_proxy_fence = true;
          g.reader = -1;
        }
      std::memcpy(&smem[c.dst], buf, c.bytes);
      // For 16 bytes with a source size of 4, bytes 0 to 3 take the source's definedness and 4 to
      // 15 are defined zeros.
      std::memset(&smem_def[c.dst], def ? 1 : 0, c.src_bytes);
      std::memset(&smem_def[c.dst + c.src_bytes], 1, c.bytes - c.src_bytes);
    }
    t.copy_groups.pop_front();
  }
}

Step Block_runner::exec_cp_async(Thread& t, const Instr& in) {
  cp_async(t, in);
  return Step::Next;
}

Step Block_runner::exec_cp_async_commit(Thread& t, const Instr&) {
  // An empty commit still adds a group, which wait_group counts.
  t.copy_groups.push_back(std::move(t.uncommitted));
  t.uncommitted.clear();
  return Step::Next;
}

// wait_all commits what is uncommitted and waits for everything; wait_group n leaves n groups.
Step Block_runner::exec_cp_async_wait(Thread& t, const Instr& in) {
  if (in.op == Op::CpAsyncWaitAll) {
    t.copy_groups.push_back(std::move(t.uncommitted));
    t.uncommitted.clear();
    complete_copies(t, in, 0);
  } else {
    complete_copies(t, in, static_cast<size_t>(value(t, in.ops[0])));
  }
  return Step::Next;
}

}  // namespace zemu
