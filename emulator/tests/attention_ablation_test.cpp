// The attention-forward ablation of arXiv 2407.08608 (Table 2: head dimension 128, FP16, H100 SXM5)
// on the SM model: a small kernel of that shape in three schedules, run on the emulator, traced and
// replayed. Two consumer warpgroups of 64 query rows each; key/value tiles of 128 keys.
//   overlapped:  a producer warpgroup loads the tiles; the consumers take turns at the tensor cores
//                (named-barrier ping-pong) and each issues QK(j) and PV(j-1) before the softmax of
//                tile j, so that its own PV runs under its softmax.            published 661 TFLOPS
//   serial:      the same, but each consumer waits for both products before its softmax. 582 TFLOPS
//   unspecialised: no producer, no ping-pong: both consumers load the next tile themselves and meet at
//                one barrier per tile; the in-warpgroup overlap kept.          published 570 TFLOPS
// Nothing is fitted to these points. The model reproduces the unspecialised kernel's rate and that
// warp specialisation with ping-pong is the faster design; it overrates the specialised kernels,
// and it does not reproduce the gain of the in-warpgroup overlap: with ping-pong the other
// warpgroup's products already cover each softmax in the model (no barrier latency or issue cost
// changes that). Those two are checked against their present errors, so that they cannot get worse
// unnoticed; the README lists them among what the model cannot see.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "sm_model.h"
#include "traced_probe.h"

namespace {

using zemu::timing::Sm_constants;

enum class Schedule { Overlapped, Serial, Unspecialised };

constexpr int kStageBytes = 65536;          // K then V, 128 keys x 128 dims x 2 bytes each
constexpr double kFlopPerTile = 4.0 * 128 * 128 * 128;  // QK and PV for 128 rows and 128 keys

std::string line(const std::string& s) { return "\t" + s + "\n"; }

std::string registers(const char* name, int first, int count) {
  std::string s = "{";
  for (int i = 0; i < count; ++i) s += (i ? ", %" : "%") + std::string(name) + std::to_string(first + i);
  return s + "}";
}

// S = Q K^T of the tile in `stage`: eight m64n128k16 over the head dimension.
std::string scores(int stage) {
  std::string s = line("wgmma.fence.sync.aligned;");
  for (int k = 0; k < 8; ++k) {
    s += line("add.s64 %d50, %d40, " + std::to_string(k * 128) + ";");
    s += line("add.s64 %d51, %d41, " + std::to_string((stage * kStageBytes + k * 4096) >> 4) + ";");
    s += line("wgmma.mma_async.sync.aligned.m64n128k16.f32.f16.f16 " + registers("s", 1, 64) + ", %d50, %d51, " +
              (k ? "%p6" : "%p5") + ", 1, 1, 0, 0;");
  }
  return s + line("wgmma.commit_group.sync.aligned;");
}

// O += P V of the tile in `stage`, P from registers (set `p` of two).
std::string values(int stage, int p) {
  std::string s = line("wgmma.fence.sync.aligned;");
  for (int k = 0; k < 8; ++k) {
    s += line("add.s64 %d52, %d41, " + std::to_string((stage * kStageBytes + 32768 + k * 4096) >> 4) + ";");
    s += line("wgmma.mma_async.sync.aligned.m64n128k16.f32.f16.f16 " + registers("o", 1, 64) + ", " +
              registers("h", 1 + 32 * p + 4 * k, 4) + ", %d52, %p6, 1, 1, 1;");
  }
  return s + line("wgmma.commit_group.sync.aligned;");
}

// A tree over the 32 values of one of the thread's two rows (accumulator registers 4c+1+2r, 4c+2+2r).
std::string row_tree(const char* op, int row, const std::string& into) {
  std::string s;
  int width = 32, base = 0;
  auto value = [&](int i) { return "%s" + std::to_string(4 * (i / 2) + 1 + 2 * row + i % 2); };
  for (int i = 0; i < 16; ++i) s += line(std::string(op) + ".f32 %x" + std::to_string(i) + ", " + value(2 * i) + ", " + value(2 * i + 1) + ";");
  for (width = 16; width > 1; width /= 2, base += width * 2)
    for (int i = 0; i < width / 2; ++i)
      s += line(std::string(op) + ".f32 %x" + std::to_string(base + width + i) + ", %x" + std::to_string(base + 2 * i) +
                ", %x" + std::to_string(base + 2 * i + 1) + ";");
  return s + line("mov.f32 " + into + ", %x" + std::to_string(base) + ";");
}

// The online softmax of S into P (set `p`) and the correction of each row's running sum; the
// correction of O is rescale().
std::string softmax(int p) {
  std::string s;
  for (int row = 0; row < 2; ++row) {
    const std::string r = std::to_string(row), m = "%m" + r, c = "%c" + r, t = "%y" + r;
    s += row_tree("max", row, t);
    for (int lanes : {1, 2})
      s += line("shfl.sync.bfly.b32 %z0, " + t + ", " + std::to_string(lanes) + ", 31, -1;") +
           line("max.f32 " + t + ", " + t + ", %z0;");
    s += line("max.f32 " + t + ", " + t + ", " + m + ";") + line("sub.f32 " + c + ", " + m + ", " + t + ";") +
         line("mul.f32 " + c + ", " + c + ", 0f3E029A2A;") + line("ex2.approx.ftz.f32 " + c + ", " + c + ";") +
         line("mov.f32 " + m + ", " + t + ";") + line("mul.f32 %n" + r + ", " + t + ", 0fBE029A2A;");
    for (int i = 0; i < 32; ++i) {
      const std::string v = "%s" + std::to_string(4 * (i / 2) + 1 + 2 * row + i % 2);
      s += line("fma.rn.f32 " + v + ", " + v + ", 0f3E029A2A, %n" + r + ";") + line("ex2.approx.ftz.f32 " + v + ", " + v + ";");
    }
    s += row_tree("add", row, t) + line("fma.rn.f32 %l" + r + ", %l" + r + ", " + c + ", " + t + ";");
  }
  for (int i = 0; i < 32; ++i)
    s += line("cvt.rn.f16x2.f32 %h" + std::to_string(1 + 32 * p + i) + ", %s" + std::to_string(2 * i + 2) + ", %s" +
              std::to_string(2 * i + 1) + ";");
  return s;
}

std::string rescale() {
  std::string s;
  for (int i = 1; i <= 64; ++i)
    s += line("mul.f32 %o" + std::to_string(i) + ", %o" + std::to_string(i) + ", %c" + std::to_string((i - 1) / 2 % 2) + ";");
  return s;
}

std::string bar(bool arrive, int id, int threads) {
  return line(std::string(arrive ? "bar.arrive " : "bar.sync ") + std::to_string(id) + ", " + std::to_string(threads) + ";");
}

// Copies of one tile into `stage`: `copies` of 16 bytes per thread, `stride` bytes apart; %r60 the
// thread's shared destination in stage 0, %d60 its global source.
std::string load_tile(int stage, int copies, int stride) {
  std::string s;
  for (int c = 0; c < copies; ++c)
    s += line("cp.async.cg.shared.global [%r60+" + std::to_string(stage * kStageBytes + c * stride) + "], [%d60+" +
              std::to_string(c * stride) + "], 16;");
  return s + line("cp.async.commit_group;");
}

// Three stages of K and V. Named barriers: the tile in stage s landed for warpgroup w (1 + 2s + w),
// stage s free (7 + s), the tensor cores warpgroup w's turn (10 + w), warpgroup w's Q written
// (12 + w), all consumers (14).
constexpr int kStages = 3;
int landed(int stage, int wg) { return 1 + 2 * stage + wg; }
int stage_free(int stage) { return 7 + stage; }
int turn(int wg) { return 10 + wg; }

std::string consumer(Schedule schedule, int wg, int tiles) {
  const bool ping_pong = schedule != Schedule::Unspecialised;
  std::string s = line("and.b32 %r4, %r1, 127;") + line("shl.b32 %r5, %r4, 7;") + line("mov.u32 %r6, qs;") +
                  line("add.s32 %r6, %r6, " + std::to_string(wg * 16384) + ";") + line("add.s32 %r7, %r6, %r5;");
  for (int i = 0; i < 8; ++i) s += line("st.shared.v4.u32 [%r7+" + std::to_string(16 * i) + "], {%r0, %r0, %r0, %r0};");
  s += line("fence.proxy.async.shared::cta;") + bar(false, 12 + wg, 128);
  // Descriptors without swizzle: LBO 128, SBO 256.
  s += line("shr.u32 %r8, %r6, 4;") + line("cvt.u64.u32 %d42, %r8;") + line("or.b64 %d40, %d42, 68720001024;") +
       line("mov.u32 %r9, kv;") + line("shr.u32 %r9, %r9, 4;") + line("cvt.u64.u32 %d43, %r9;") +
       line("or.b64 %d41, %d43, 68720001024;");
  for (int i = 1; i <= 64; ++i) s += line("mov.f32 %o" + std::to_string(i) + ", 0f00000000;");
  s += line("mov.f32 %m0, 0fFF800000;") + line("mov.f32 %m1, 0fFF800000;") + line("mov.f32 %l0, 0f00000000;") +
       line("mov.f32 %l1, 0f00000000;");
  if (schedule == Schedule::Unspecialised) {
    s += line("shl.b32 %r10, %r1, 4;") + line("mov.u32 %r60, kv;") + line("add.s32 %r60, %r60, %r10;") +
         line("cvt.u64.u32 %d61, %r10;") + line("add.s64 %d60, %rd1, %d61;") + load_tile(0, 16, 4096);
  }
  if (ping_pong && wg == 1) s += bar(true, turn(0), 256);  // warpgroup 0 goes first
  for (int j = 0; j <= tiles; ++j) {
    const bool last = j == tiles;  // the epilogue: PV of the last tile
    const int stage = j % kStages, previous = (j + kStages - 1) % kStages;
    if (schedule == Schedule::Unspecialised) {
      if (!last) {
        s += line("cp.async.wait_group 0;") + line("fence.proxy.async.shared::cta;") + bar(false, 14, 256);
        if (j + 1 < tiles) s += load_tile((j + 1) % kStages, 16, 4096);
      }
    } else {
      if (!last) s += bar(false, landed(stage, wg), 256);
      s += bar(false, turn(wg), 256);
    }
    const bool both = !last && j > 0;
    if (schedule == Schedule::Serial) {
      if (j > 0) s += values(previous, 0);
      if (!last) s += scores(stage);
    } else {
      if (!last) s += scores(stage);
      if (j > 0) s += values(previous, (j - 1) % 2);
    }
    if (ping_pong && !(wg == 1 && last)) s += bar(true, turn(1 - wg), 256);
    if (schedule == Schedule::Serial) {
      s += line("wgmma.wait_group.sync.aligned 0;");
      if (both && j - 1 + kStages < tiles) s += bar(true, stage_free(previous), 384);
      if (!last) s += softmax(0) + rescale();
    } else {
      s += line(std::string("wgmma.wait_group.sync.aligned ") + (both ? "1;" : "0;"));
      if (!last) s += softmax(j % 2);
      if (both) s += line("wgmma.wait_group.sync.aligned 0;");
      if (ping_pong && both && j - 1 + kStages < tiles) s += bar(true, stage_free(previous), 384);
      if (!last) s += rescale();
    }
  }
  return s;
}

// The producer warpgroup: tile j into stage j % 3 once the tile before it there is consumed.
std::string producer(int tiles) {
  std::string s = line("sub.u32 %r4, %r1, 256;") + line("shl.b32 %r10, %r4, 4;") + line("mov.u32 %r60, kv;") +
                  line("add.s32 %r60, %r60, %r10;") + line("cvt.u64.u32 %d61, %r10;") + line("add.s64 %d60, %rd1, %d61;");
  for (int j = 0; j < tiles; ++j) {
    if (j >= kStages) s += bar(false, stage_free(j % kStages), 384);
    s += load_tile(j % kStages, 32, 2048) + line("cp.async.wait_group 0;") + line("fence.proxy.async.shared::cta;") +
         bar(true, landed(j % kStages, 0), 256) + bar(true, landed(j % kStages, 1), 256);
  }
  return s;
}

std::string attention_kernel(Schedule schedule, int tiles) {
  std::string s = line("mov.u32 %r0, 0;") + line("setp.ne.b32 %p5, 0, 0;") + line("setp.eq.b32 %p6, 0, 0;") +
                  line("shr.u32 %r3, %r1, 7;") + line("setp.eq.u32 %p1, %r3, 0;") + line("@%p1 bra CONSUMER0;") +
                  line("setp.eq.u32 %p2, %r3, 1;") + line("@%p2 bra CONSUMER1;");
  if (schedule != Schedule::Unspecialised) s += producer(tiles);
  s += line("bra DONE;") + "CONSUMER0:\n" + consumer(schedule, 0, tiles) + line("bra DONE;") + "CONSUMER1:\n" +
       consumer(schedule, 1, tiles) + "DONE:\n";
  return s;
}

const char* const kDeclarations =
    ".reg .b64 %d<64>;\n.reg .f32 %s<65>;\n.reg .f32 %o<65>;\n.reg .b32 %h<65>;\n.reg .f32 %x<64>;\n"
    ".reg .f32 %m<2>;\n.reg .f32 %l<2>;\n.reg .f32 %c<2>;\n.reg .f32 %n<2>;\n.reg .f32 %y<2>;\n.reg .f32 %z<1>;\n"
    ".shared .align 1024 .b8 qs[32768];\n.shared .align 1024 .b8 kv[196608];\n";

// Clocks of one run of `tiles` key tiles.
double attention_clocks(Schedule schedule, int tiles, const Sm_constants& constants) {
  zemu::Module module;
  zemu::parse_ptx(zemu_test::kernel(attention_kernel(schedule, tiles), kDeclarations), "ablation.ptx", module);
  constexpr uint64_t kSourceBytes = 65536;
  void* source = zemu::allocate(kSourceBytes, "keys and values");
  std::memset(source, 0, kSourceBytes);
  zemu::mark_defined(source, kSourceBytes);
  const zemu_test::Params params{reinterpret_cast<uint64_t>(source), reinterpret_cast<uint64_t>(source)};
  zemu::timing::Trace_recorder recorder;
  recorder.blocks = {0};
  zemu::device().config.observer = recorder.observer();
  const unsigned grid[3] = {1, 1, 1}, block[3] = {schedule == Schedule::Unspecialised ? 256u : 384u, 1, 1};
  const zemu::Launch_report report = zemu::run_grid(zemu::device(), module, module.entries.at(0), grid, block, 0, &params);
  zemu::device().config.observer = {};
  zemu::release(source);
  EXPECT_TRUE(report.errors.empty()) << report.errors.at(0);
  return static_cast<double>(zemu::timing::replay(recorder.traces().at(0), constants).cycles);
}

// Modelled TFLOPS of a full H100 SXM (132 SMs at the model's clock) in steady state.
double modelled_tflops(Schedule schedule, const Sm_constants& constants) {
  const double per_tile = (attention_clocks(schedule, 8, constants) - attention_clocks(schedule, 4, constants)) / 4;
  return kFlopPerTile / per_tile * 132 * constants.clock_ghz * 1e9 / 1e12;
}

TEST(SmModelCalibration, AttentionAblation) {
  // Every tile of the experiment's 8448-token sequences is read by 66 query tiles at once, from L2:
  // here the tiles are the same 64 KiB, which the SM's first tile brings into L2.
  const Sm_constants constants;
  const double overlapped = modelled_tflops(Schedule::Overlapped, constants);
  const double serial = modelled_tflops(Schedule::Serial, constants);
  const double unspecialised = modelled_tflops(Schedule::Unspecialised, constants);
  const struct {
    const char* what;
    double model, published, tolerance;
  } points[] = {{"ablation: unspecialised TFLOPS", unspecialised, 570, 0.05},
                {"ablation: overlapped / unspecialised (known error)", overlapped / unspecialised, 661.0 / 570, 0.35},
                {"ablation: overlapped TFLOPS (known error)", overlapped, 661, 0.30},
                {"ablation: serial / overlapped (known error)", serial / overlapped, 582.0 / 661, 0.22}};
  for (const auto& p : points) {
    const double error = (p.model - p.published) / p.published;
    std::printf("%-52s model %9.3f  published %9.3f  error %+6.1f %%\n", p.what, p.model, p.published, 100 * error);
    EXPECT_LE(std::fabs(error), p.tolerance) << p.what;
  }
  EXPECT_GT(overlapped, unspecialised) << "warp specialisation with ping-pong is the faster design";
}

}  // namespace

namespace {

// The ablation again at the other end of the tensor rate's bracket, random operands (the
// experiment's inputs are random): how much of the specialised kernels' error the tensor pipe's
// data-dependent rate accounts for.
TEST(SmModelCalibration, AttentionAblationWithRandomOperands) {
  Sm_constants random_data;
  random_data.tensor_data_efficiency = zemu::timing::kRandomDataTensorEfficiency;
  const double overlapped = modelled_tflops(Schedule::Overlapped, random_data);
  const double unspecialised = modelled_tflops(Schedule::Unspecialised, random_data);
  const double overlapped_zeros = modelled_tflops(Schedule::Overlapped, Sm_constants{});
  std::printf("%-52s model %9.3f  published %9.3f  error %+6.1f %%\n", "ablation, random operands: unspecialised TFLOPS",
              unspecialised, 570.0, 100 * (unspecialised / 570 - 1));
  std::printf("%-52s model %9.3f  published %9.3f  error %+6.1f %%\n", "ablation, random operands: overlapped TFLOPS",
              overlapped, 661.0, 100 * (overlapped / 661 - 1));
  std::printf("%-52s model %9.3f  published %9.3f  error %+6.1f %%\n",
              "ablation, random operands: overlapped / unspecialised", overlapped / unspecialised, 661.0 / 570,
              100 * (overlapped / unspecialised / (661.0 / 570) - 1));
  // Slower, but by no more than the pipe's loss: the overlapped kernel is not bound by the pipe
  // alone in the model, so the bracket leaves most of its error (and all of the ratio's) unexplained.
  EXPECT_LT(overlapped, overlapped_zeros);
  EXPECT_GE(overlapped, overlapped_zeros * zemu::timing::kRandomDataTensorEfficiency);
  EXPECT_GT(overlapped / 661.0 - 1, 0.15);
}

}  // namespace
