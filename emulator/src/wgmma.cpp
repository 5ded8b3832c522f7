// The warpgroup MMA unit: descriptors and the shared-memory layouts they describe, wgmma SS and RS
// with per-row and per-column definedness, commit and wait groups, and the checks of the operands
// (fences, races with the generic proxy, pending groups).
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "block.h"

namespace zemu {

// Runs one warpgroup instruction for 128 threads in a single call. warpgroup_collective dispatches
// the instruction and then moves the whole group on. mma computes a product at once and writes it
// to the registers, so its asynchrony exists only as bookkeeping: register locks, shared-memory
// ranges and sequence numbers. A commit closes that bookkeeping into a group, and a wait releases
// the oldest groups. Operand reads go through decode and operand_address, and with checks on, each
// byte read is tested against the vector clocks and stamped with the number of the product.
Block_runner::Descriptor Block_runner::decode(uint64_t d) {
  // Start and strides are 14-bit fields in units of 16 bytes. For example 68720001024 is (16 <<
  // 32) | (8 << 16), which gives lbo 128 and sbo 256.
  return {static_cast<uint32_t>((d & 0x3fff) << 4), static_cast<uint32_t>(((d >> 16) & 0x3fff) << 4),
          static_cast<uint32_t>(((d >> 32) & 0x3fff) << 4), static_cast<uint32_t>((d >> 49) & 7),
          static_cast<uint32_t>(d >> 62)};
}

// mn is the row of A or the column of B, and k the dimension summed over; mn_major means that
// neighbouring mn, not neighbouring k, are adjacent in memory.
uint32_t Block_runner::operand_address(const Descriptor& d, int mn, int k, bool mn_major) {
  if (d.mode == 0) {  // interleaved 8x8 core matrices of 16 bytes per row
    // With sbo 256 and lbo 128, mn 9 and k 10 lie at start + 256 + 16 + 128 + 4.
    if (!mn_major) return d.start + (mn >> 3) * d.sbo + (mn & 7) * 16 + (k >> 3) * d.lbo + (k & 7) * 2;
    return d.start + (k >> 3) * d.lbo + (k & 7) * 16 + (mn >> 3) * d.sbo + (mn & 7) * 2;
  }
  const uint32_t width = d.mode == 1 ? 128 : d.mode == 2 ? 64 : 32;
  const uint32_t mask = width / 16 - 1;
  uint32_t a;
  // The stride lbo plays no part here: the 16 values of k take 32 bytes, which fit even the
  // narrowest row.
  if (!mn_major) a = d.start + (mn >> 3) * d.sbo + (mn & 7) * width + 2 * k;
  else a = d.start + (mn / (width / 2)) * d.lbo + (k >> 3) * d.sbo + (k & 7) * width + 2 * (mn % (width / 2));
  const uint32_t phase = ((a >> 7) - d.base_offset) & mask;
  return a ^ (phase << 4);
}

void Block_runner::warpgroup_collective(int g, const Instr& in) {
  Thread* wg[128];
  const int count = std::min(128, nthreads - g * 128);
  if (count != 128) fail(threads[g * 128], &in, "warpgroup instruction in a block without a whole warpgroup");
  for (int i = 0; i < 128; ++i) wg[i] = &threads[g * 128 + i];
  switch (in.op) {
    case Op::WgmmaFence:
      // Registers remember the fence count at their last write, so raising it here is what makes
      // earlier writes acceptable to check_fenced_operands.
      for (Thread* t : wg) ++t->fences_run;
      break;
    case Op::WgmmaCommit:
      // A moved-from vector has unspecified contents, hence the clear. A commit with nothing
      // issued still pushes an empty group, which keeps the group count right for later waits.
      for (Thread* t : wg) t->wgmma_groups.push_back(std::move(t->wgmma_uncommitted)), t->wgmma_uncommitted.clear();
      inflight_by_group[g].push_back(-1);  // group separator
      pending_group_seq[g].push_back(uncommitted_seq[g]);
      break;
    case Op::WgmmaWait: {
      // The operand is the number of newest groups that stay pending: with three committed and
      // keep 1, the two oldest are released.
      const size_t keep = static_cast<size_t>(value(*wg[0], in.ops[0]));
      for (Thread* t : wg)
        while (t->wgmma_groups.size() > keep) {
          // Locks are counts, not flags, because several products can hold the same accumulator
          // register; it is free only when each has been waited for.
          for (int32_t s : t->wgmma_groups.front()) --t->locked[s], --t->locked_total;
          t->wgmma_groups.pop_front();
        }
      retire_mma_ranges(g, keep);
      uint32_t done = 0;
      while (pending_group_seq[g].size() > keep) {
        done = std::max(done, pending_group_seq[g].front());
        pending_group_seq[g].pop_front();
      }
      if (done) {
        Mma_wait w{done, std::vector<uint32_t>(128)};
        // Each thread's own clock advances, so what it does after the wait can be told from what
        // it did before.
        for (int i = 0; i < 128; ++i) w.post_clock[i] = ++wg[i]->vc[wg[i]->tid];
        mma_waits[g].push_back(std::move(w));
      }
      break;
    }
    case Op::WgmmaMma: mma(g, wg, in); break;
    case Op::SetmaxnregInc:
    case Op::SetmaxnregDec: reconfigure_registers(g, in); break;
    default: break;
  }
  for (Thread* t : wg) t->wait = Wait::None, ++t->pc;
}

// With the list {0, 1, -1, 2, -1, 3} and keep 1, ranges 0 and 1 are emptied and {2, -1, 3}
// remains. The uncommitted tail is never retired.
void Block_runner::retire_mma_ranges(int g, size_t keep) {
  // inflight_by_group[g] lists range indices with -1 closing each committed group.
  std::vector<int>& list = inflight_by_group[g];
  size_t groups = std::count(list.begin(), list.end(), -1);
  while (groups > keep) {
    auto sep = std::find(list.begin(), list.end(), -1);
    // The range is emptied in place because erasing it would shift the indices held in the other
    // lists.
    for (auto it = list.begin(); it != sep; ++it) inflight_mma[*it].end = inflight_mma[*it].begin;  // retired
    list.erase(list.begin(), sep + 1);
    --groups;
  }
  if (list.empty()) {
    bool any = false;
    // The vector is shared by the warpgroups, so it can be cleared only when no list holds an
    // index into it.
    for (auto& l : inflight_by_group) any = any || !l.empty();
    if (!any) inflight_mma.clear();
  }
}

void Block_runner::mma(int g, Thread** wg, const Instr& in) {
  const Operand* o = in.ops;
  const int N = in.shape_n;
  const bool a_in_registers = o[1].kind == Operand::Vec;
  const uint64_t b_desc = value(*wg[0], o[2]);
  const uint64_t a_desc = a_in_registers ? 0 : value(*wg[0], o[1]);
  const bool scale_d = value(*wg[0], o[3]) != 0;
  const int scale_a = static_cast<int>(o[4].imm), scale_b = static_cast<int>(o[5].imm);
  const bool trans_a = a_in_registers ? false : o[6].imm != 0;
  // The register form has no transpose flag for A, so the flag for B moves up one operand.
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
  // The number must be taken before the operands are read, since the byte checks stamp memory with
  // mma_counter.
  uncommitted_seq[g] = ++mma_counter;
  std::vector<uint32_t> joined(nthreads, 0);
  // The element-wise maximum of the 128 clocks: a write counts as ordered before the product if
  // any thread of the warpgroup has synchronised with it.
  if (checks)
    for (int i = 0; i < 128; ++i)
      for (int k = 0; k < nthreads; ++k) joined[k] = std::max(joined[k], wg[i]->vc[k]);
  const bool bf16 = in.type2 == Type::BF16;
  auto to_float = [bf16](uint16_t h) { return bf16 ? bf16_to_f32(h) : f16_to_f32(h); };
  float A[64][16];
  bool a_row_def[64];
  std::fill(std::begin(a_row_def), std::end(a_row_def), true);
  const Descriptor bd = decode(b_desc);
  std::vector<std::pair<uint32_t, uint32_t>> read_extent;
  auto read_operand = [&](const Descriptor& d, int mn, int k, bool mn_major, bool& def) {
    const uint32_t addr = operand_address(d, mn, k, mn_major);
    if (addr < kReservedShared || addr + 2 > shared_size || addr % 2)
      fail(*wg[0], &in, "wgmma operand outside shared memory", addr, true);
    if (checks) mma_read_check(*wg[0], joined.data(), in, addr);
    // def accumulates over the calls, so one undefined byte marks the whole row of A or column of
    // B.
    def = def && smem_def[addr] && smem_def[addr + 1];
    uint16_t h;
    std::memcpy(&h, &smem[addr], 2);
    return to_float(h);
  };
  // The shared ranges the operands read, one per operand (A and B may lie far apart).
  std::vector<Mma_range> read_ranges;
  auto extent = [&](const Descriptor& d, int mn_count, bool mn_major) {
    Mma_range r{~0u, 0};
    for (int mn : {0, mn_count - 1})
      for (int k : {0, 15}) {
        // Rounding to 128 bytes cancels the swizzle, which changes only bits 4 to 6, so the
        // corners give the bounds.
        const uint32_t a = operand_address(d, mn, k, mn_major) & ~127u;
        r.begin = std::min(r.begin, a);
        r.end = std::max(r.end, a + 128);
      }
    read_ranges.push_back(r);
  };

  if (a_in_registers) {
    for (int i = 0; i < 128; ++i) {
      Thread& t = *wg[i];
      for (int e = 0; e < 8; ++e) {
        const int32_t slot = entry.vec_slots[o[1].vec_begin + e / 2];
        // Thread 37 with e = 5 supplies row 16 + 1 + 0 = 17 and k = 8 + 2 + 1 = 11, from the upper
        // half of its third register.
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
    for (int k = 0; k < 16; ++k) B[k * N + n] = read_operand(bd, n, k, trans_b, def);
    b_col_def[n] = def;
  }
  extent(bd, N, trans_b);
  // Only the sign of a scale is used; its magnitude is ignored.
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
    for (int e = 0; e < N / 2; ++e) {
      const int32_t slot = entry.vec_slots[o[0].vec_begin + e];
      // Same placement as A in registers, but one float per register: thread 37 with e = 6 holds
      // row 16 + 1 + 8 = 25, column 8 + 2 + 0 = 10.
      const int row = 16 * (i >> 5) + ((i & 31) >> 2) + 8 * ((e >> 1) & 1);
      const int col = 8 * (e >> 2) + 2 * (i & 3) + (e & 1);
      // Without scale_d the old contents, and whether they were defined, do not matter.
      const float old = scale_d ? as_f32(t.r[slot]) : 0.0f;
      const bool def = (!scale_d || t.d[slot]) && a_row_def[row] && b_col_def[col];
      t.r[slot] = f32_bits(old + D[row * N + col]);
      t.d[slot] = def;
      if (checks) {
        ++t.locked[slot], ++t.locked_total;
        t.wgmma_uncommitted.push_back(slot);
      }
    }
    // A's registers count as in use until the wait, like the accumulator.
    if (checks && a_in_registers)
      for (int e = 0; e < 4; ++e) {
        const int32_t slot = entry.vec_slots[o[1].vec_begin + e];
        ++t.locked[slot], ++t.locked_total;
        t.wgmma_uncommitted.push_back(slot);
      }
  }
  if (checks) {
    for (const Mma_range& r : read_ranges) {
      inflight_mma.push_back(r);
      inflight_by_group[g].push_back(static_cast<int>(inflight_mma.size()) - 1);
    }
  }
  std::ostringstream shape;
  shape << "m64n" << N << "k16." << (bf16 ? "bf16" : "f16") << (a_in_registers ? ".RS" : ".SS");
  ++counters.wgmma_by_shape[shape.str()];
}

void Block_runner::check_fenced_operands(Thread** wg, const Instr& in, bool a_in_registers) {
  for (int i = 0; i < 128; ++i) {
    Thread& t = *wg[i];
    auto check = [&](const Operand& o) {
      for (int e = 0; e < o.vec_count; ++e) {
        const int32_t slot = entry.vec_slots[o.vec_begin + e];
        // Equal counts mean no fence since the write. mma does not update written_at, so a run of
        // products into one accumulator needs just one fence before it.
        if (t.written_at[slot] == t.fences_run)
          fail(t, &in, "register " + entry.slot_names[slot] +
                           " is written after the last wgmma.fence and is an operand of this wgmma");
      }
    };
    check(in.ops[0]);
    if (a_in_registers) check(in.ops[1]);
  }
}

void Block_runner::mma_read_check(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr) {
  for (uint32_t byte = addr; byte < addr + 2; ++byte) mma_read_check_byte(issuer, joined, in, byte);
}

void Block_runner::mma_read_check_byte(Thread& issuer, const uint32_t* joined, const Instr& in, uint32_t addr) {
  Granule& g = granules[addr];
  if (g.pending_copies) fail(issuer, &in, "wgmma reads shared memory that a pending cp.async writes", addr, true);
  // With no recorded writer there is nothing to race with, so the read is only stamped.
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
    // Finds the writer's first fence at or after the write; the zero in the key sorts before any
    // clock. That fence must also be ordered before the read.
    auto f = std::lower_bound(w.fences.begin(), w.fences.end(), std::make_pair(g.write_seq, 0u));
    const bool fenced = f != w.fences.end() && ordered_after(joined, g.writer, f->second);
    if (!fenced) {
      const std::string what = "wgmma reads shared memory that thread " + std::to_string(g.writer) +
                               " wrote through the generic proxy with no fence.proxy.async ordered before the read";
      if (!device.config.hardware_tolerances) fail(issuer, &in, what, addr, true);
      warn("proxy fence", what + " (" + where(issuer, &in) + ")");
    }
    // Cleared so that later reads of this byte do not repeat the search or the warning.
    g.needs_proxy_fence = false;
  }
  g.mma_group = static_cast<int8_t>(issuer.tid / 128);
  g.mma_seq = mma_counter;
}

}  // namespace zemu
