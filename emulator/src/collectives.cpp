// Warp collectives: a collective runs once all its participants wait at it (the lanes of its
// member mask for shfl.sync, vote.sync and bar.warp.sync, every live lane for the .aligned ones,
// the whole warpgroup for the wgmma operations and setmaxnreg); shuffles, votes, warp syncs,
// stmatrix and ldmatrix, and the registers per thread that setmaxnreg moves between warpgroups.
#include <algorithm>
#include <string>
#include <vector>

#include "block.h"

namespace zemu {

bool Block_runner::resolve_collectives() {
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
    // The participants: the lanes of the member mask for shfl.sync, vote.sync and bar.warp.sync,
    // whose other lanes may be elsewhere; every live lane for the .aligned collectives.
    const Thread* lead = nullptr;
    for (int l = 0; l < n && !lead; ++l)
      if (lanes[l]->wait == Wait::Collective) lead = lanes[l];
    const Instr& first = entry.code[lead->pc];
    uint32_t members = 0;
    for (int l = 0; l < n; ++l) members |= static_cast<uint32_t>(!lanes[l]->done) << l;
    const bool shuffle_as_hardware = first.op == Op::Shfl && device.config.hardware_tolerances;
    if (shuffle_as_hardware) {
      if (waiting != live) continue;
    } else if (first.op == Op::Shfl || first.op == Op::Vote || first.op == Op::BarWarpSync || first.op == Op::Elect) {
      members &= static_cast<uint32_t>(value(*lead, first.ops[first.op == Op::BarWarpSync ? 0 : first.nops - 1]));
    } else if (waiting != live) {
      continue;
    }
    bool ready = true;
    for (int l = 0; l < n; ++l) ready = ready && (!(members >> l & 1) || lanes[l]->wait == Wait::Collective);
    if (!ready) continue;
    for (int l = 0; l < n; ++l)
      if ((members >> l & 1) && lanes[l]->pc != lead->pc)
        fail(*lanes[l], &entry.code[lanes[l]->pc],
             "warp reached different collectives (divergence): this lane is at PTX line " +
                 std::to_string(entry.code[lanes[l]->pc].line) + ", lane " + std::to_string(lead->tid % 32) +
                 " at line " + std::to_string(first.line));
    switch (first.op) {
      case Op::Shfl: shuffle(lanes, n, members, first); break;
      case Op::Vote: vote(lanes, n, members, first); break;
      case Op::BarWarpSync: warp_sync(lanes, n, members, first); break;
      case Op::Elect: elect(lanes, n, members, first); break;
      case Op::Stmatrix:
      case Op::Ldmatrix: matrix_copy(lanes, n, first); break;
      default: {
        // Warpgroup collectives wait for all four warps.
        if (!warpgroup_ready(w / 4)) continue;
        if (w % 4 != 0) continue;
        // An .inc blocks until the other warpgroups' .dec have made room.
        if (first.op == Op::SetmaxnregInc && !registers_available(w / 4, first)) continue;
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

bool Block_runner::warp_level(Op op) {
  return op == Op::Shfl || op == Op::Vote || op == Op::Stmatrix || op == Op::Ldmatrix || op == Op::BarWarpSync ||
         op == Op::Elect;
}

// Returns false while a thread is still on its way or waits at a warp collective, and fails once
// the waiting threads disagree on the instruction. A short last group is ready with the threads it
// has.
bool Block_runner::warpgroup_ready(int g) {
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

uint32_t Block_runner::member_mask(Thread** lanes, int n, uint32_t members, const Instr& in, const char* what) {
  uint32_t mask = 0;
  bool first = true;
  for (int l = 0; l < n; ++l) {
    if (!(members >> l & 1)) continue;
    const uint32_t m = static_cast<uint32_t>(value(*lanes[l], in.ops[in.nops - 1]));
    if (!first && m != mask) fail(*lanes[l], &in, std::string(what) + " with mismatched member masks");
    mask = m, first = false;
  }
  for (int l = 0; l < 32; ++l)
    if ((mask >> l & 1) && (l >= n || lanes[l]->done)) fail(*lanes[0], &in, std::string(what) + " mask names an exited lane");
  return mask;
}

void Block_runner::shuffle(Thread** lanes, int n, uint32_t members, const Instr& in) {
  uint64_t a[32];
  bool ad[32];
  for (int l = 0; l < n; ++l) {
    if (!(members >> l & 1)) continue;
    a[l] = value(*lanes[l], in.ops[in.nops == 6 ? 2 : 1]);
    ad[l] = defined(*lanes[l], in.ops[in.nops == 6 ? 2 : 1]);
  }
  const uint32_t mask = member_mask(lanes, n, members, in, "shfl.sync");
  const bool has_pred = in.nops == 6;
  for (int l = 0; l < n; ++l) {
    Thread& t = *lanes[l];
    if (!(members >> l & 1)) continue;
    const Operand* o = in.ops;
    const uint32_t b = static_cast<uint32_t>(value(t, o[has_pred ? 3 : 2]));
    const uint32_t c = static_cast<uint32_t>(value(t, o[has_pred ? 4 : 3]));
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
    if (!valid) j = l;
    if (!(mask >> j & 1)) {
      if (!device.config.hardware_tolerances || !(members >> j & 1))
        fail(t, &in, "shfl.sync reads a lane outside the member mask");
      warn("shuffle mask", "shfl.sync reads a lane outside the member mask (" + where(t, &in) + ")");
    }
    set(t, o[0], a[j] & 0xffffffffu, ad[j] && defined(t, o[has_pred ? 3 : 2]));
    if (has_pred) set(t, o[1], valid ? 1 : 0, true);
  }
}

// vote.sync.any / .all .pred d, a, membermask: d of every member lane is whether a holds in some /
// every member lane; vote.sync.ballot.b32 d, a, membermask: d of every member lane has bit l set
// where a holds in member lane l (bits of other lanes 0). Defined only where every member's a is.
void Block_runner::vote(Thread** lanes, int n, uint32_t members, const Instr& in) {
  member_mask(lanes, n, members, in, "vote.sync");
  bool any = false, all = true, sources_defined = true;
  uint32_t ballot = 0;
  for (int l = 0; l < n; ++l) {
    if (!(members >> l & 1)) continue;
    const bool a = value(*lanes[l], in.ops[1]) != 0;
    any = any || a, all = all && a;
    if (a) ballot |= 1u << l;
    sources_defined = sources_defined && defined(*lanes[l], in.ops[1]);
  }
  const uint64_t result = in.vote_ballot ? ballot : (in.vote_all ? all : any) ? 1 : 0;
  for (int l = 0; l < n; ++l)
    if (members >> l & 1) set(*lanes[l], in.ops[0], result, sources_defined);
}

// elect.sync d|p, membermask: every member gets the leader's lane in d, and p true in the leader
// only. The ISA leaves the choice of leader to the implementation; here it is the lowest lane.
void Block_runner::elect(Thread** lanes, int n, uint32_t members, const Instr& in) {
  const uint32_t mask = member_mask(lanes, n, members, in, "elect.sync");
  if (mask == 0) fail(*lanes[0], &in, "elect.sync with an empty member mask");
  const int leader = __builtin_ctz(mask);
  for (int l = 0; l < n; ++l) {
    if (!(members >> l & 1)) continue;
    Thread& t = *lanes[l];
    if (in.ops[0].kind == Operand::Reg) set(t, in.ops[0], static_cast<uint64_t>(leader), true);
    set(t, in.ops[1], l == leader ? 1 : 0, true);
  }
}

void Block_runner::warp_sync(Thread** lanes, int n, uint32_t members, const Instr& in) {
  int lead = -1;
  for (int l = 0; l < n; ++l) {
    if (!(members >> l & 1)) continue;
    if (lead < 0) lead = l;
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
    // The tick after the join keeps a lane's later accesses unordered for the others. Clocks (5,2)
    // and (3,7) join to (5,7), then become (6,7) for lane 0 and (5,8) for lane 1.
    ++lanes[l]->vc[lanes[l]->tid];
  }
}

void Block_runner::matrix_copy(Thread** lanes, int n, const Instr& in) {
  if (n != 32) fail(*lanes[0], &in, "matrix copy in a partial warp");
  for (int l = 0; l < 32; ++l)
    if (lanes[l]->done) fail(*lanes[l], &in, "matrix copy with an exited lane");
  const bool store = in.op == Op::Stmatrix;
  const Operand& mem = store ? in.ops[0] : in.ops[1];
  const Operand& regs = store ? in.ops[1] : in.ops[0];
  const int matrices = in.vec;
  uint64_t row_address[32];
  Bank_request rows;
  rows.line = in.line;
  std::fill(std::begin(rows.used), std::end(rows.used), false);
  // Only the first eight lanes per matrix supply addresses; with two matrices, lanes 16 to 31 only
  // move data and their address operand is not evaluated.
  for (int l = 0; l < 8 * matrices; ++l) {
    const uint64_t a = effective(*lanes[l], in, mem);
    const Resolved r = resolve(in.space == Space::Generic ? Space::Generic : Space::Shared, a);
    if (r.space != Space::Shared) fail(*lanes[l], &in, "matrix copy address outside shared memory", a, true);
    if (checks) check_alignment(*lanes[l], in, r.address, 16, "shared");
    row_address[l] = r.address;
    rows.address[l] = static_cast<uint32_t>(r.address), rows.used[l] = true;
  }
  for (int j = 0; j < matrices; ++j) {
    // Banks are counted once per matrix from its row addresses, which is why the 2-byte accesses
    // below pass false for count_banks.
    count_bank_request(matrix_rows(rows, j));
    for (int l = 0; l < 32; ++l) {
      Thread& t = *lanes[l];
      const int32_t slot = entry.vec_slots[regs.vec_begin + j];
      for (int h = 0; h < 2; ++h) {
        const int R = l / 4, C = 2 * (l % 4) + h;
        // For matrix 1, lane 6 and h = 1, R is 1 and C is 5: the plain form uses row_address[9] +
        // 10, the transposed one row_address[13] + 2.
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
          // Each half replaces its own 16 bits and keeps the others. The low half resets the
          // definedness and the high half is combined with it, so the register ends up defined
          // only if both halves are.
          set_slot(t, slot, (t.r[slot] & ~(0xffffull << (16 * h))) | (static_cast<uint64_t>(v) << (16 * h)),
                   h == 0 ? def : (t.d[slot] && def));
        }
      }
    }
  }
}

// The register file after warpgroup g's setmaxnreg.inc: the counts of all warpgroups, each
// times its 128 threads, within kRegisterFile.
bool Block_runner::registers_available(int g, const Instr& in) const {
  // Four warpgroups at 128 registers fill the file exactly. An .inc of one to 160 would need 128 *
  // (160 + 3 * 128) = 69632, over 65536, so it waits until the others have given up 32 between
  // them.
  long total = 0;
  for (size_t i = 0; i < warpgroup_registers.size(); ++i)
    total += 128L * (static_cast<int>(i) == g ? in.ops[0].imm : warpgroup_registers[i]);
  return total <= kRegisterFile;
}

// setmaxnreg: the count a multiple of 8 in 24..256, at least the current one for .inc, at most it
// for .dec.
void Block_runner::reconfigure_registers(int g, const Instr& in) {
  const Thread& lead = threads[g * 128];
  const long count = in.ops[0].imm;
  const int current = warpgroup_registers[g];
  if (count < 24 || count > 256 || count % 8 != 0)
    fail(lead, &in, "setmaxnreg count " + std::to_string(count) + " is not a multiple of 8 in 24..256");
  const bool inc = in.op == Op::SetmaxnregInc;
  // A count equal to the current one passes in both directions. Room in the register file is not
  // tested here; resolve_collectives asks registers_available before it lets an .inc proceed.
  if (inc ? count < current : count > current)
    fail(lead, &in, std::string(inc ? "setmaxnreg.inc to " : "setmaxnreg.dec to ") + std::to_string(count) +
                        (inc ? " below" : " above") + " the warpgroup's " + std::to_string(current) +
                        " registers per thread");
  warpgroup_registers[g] = static_cast<int>(count);
}

// The thread waits until the collective's other participants are there (resolve_collectives).
Step Block_runner::exec_collective(Thread& t, const Instr&) {
  t.wait = Wait::Collective;
  // The pc must stay on the collective, because resolve_collectives finds the instruction through
  // it and advances it itself for warp collectives.
  return Step::Stay;
}

}  // namespace zemu
