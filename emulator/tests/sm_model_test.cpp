// The SM model against published measurements of the Hopper SM (the publications of docs/cycle-model.md):
// each experiment a small PTX kernel, run on the emulator, traced, replayed. Steady-state rates come
// from the difference of two lengths of the same kernel, so that start-up costs cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "sm_model.h"
#include "traced_probe.h"

namespace {

using namespace zemu_test;
using zemu::timing::replay;

// A buffer that the streams below do not run out of.
constexpr uint64_t kStreamBytes = 1 << 20;

zemu::timing::Sm_timing modelled(const std::string& body, unsigned threads, const std::string& declarations,
                                  const zemu::timing::Sm_constants& constants) {
  const Traced_run r = traced(body, threads, {0}, declarations, kStreamBytes);
  EXPECT_TRUE(r.run.report.errors.empty()) << r.run.report.errors.at(0);
  return replay(r.traces.at(0), constants);
}

// Clocks per repetition in steady state: the body repeated `n` and `2n` times.
double clocks_per_repetition(const std::string& prologue, const std::string& repeated, const std::string& epilogue,
                             int n, unsigned threads, const std::string& declarations = "",
                             const zemu::timing::Sm_constants& constants = {}) {
  auto body = [&](int times) {
    std::string s = prologue;
    for (int i = 0; i < times; ++i) s += repeated;
    return s + epilogue;
  };
  const double once = static_cast<double>(modelled(body(n), threads, declarations, constants).cycles);
  const double twice = static_cast<double>(modelled(body(2 * n), threads, declarations, constants).cycles);
  return (twice - once) / n;
}

void expect_near_published(const char* what, double model, double published, double tolerance) {
  const double error = (model - published) / published;
  std::printf("%-44s model %9.2f  published %9.2f  error %+6.1f %%\n", what, model, published, 100 * error);
  EXPECT_LE(std::fabs(error), tolerance) << what;
}

// A dependent chain of wgmma m64nNk16 (bf16) into one accumulator, one warpgroup, operands from
// shared memory (SS) or A from registers (RS).
std::string accumulators(int n) {
  std::string s = "{";
  for (int i = 1; i <= n / 2; ++i) s += (i > 1 ? ", %acc" : "%acc") + std::to_string(i);
  return s + "}";
}

double wgmma_interval(int n, bool rs, const zemu::timing::Sm_constants& constants = {}) {
  const std::string declarations = ".reg .f32 %acc<129>;\n.shared .align 1024 .b8 operands[16384];\n";
  // A at the array's start (LBO 128, SBO 256, no swizzle), B 2048 bytes further, the same layout.
  const std::string prologue =
      "mov.u32 %r30, operands;\nshr.u32 %r31, %r30, 4;\ncvt.u64.u32 %rd10, %r31;\nor.b64 %rd11, %rd10, 68720001024;\n"
      "add.s64 %rd12, %rd11, 128;\nmov.b32 %r40, 0;\nmov.b32 %r41, 0;\nmov.b32 %r42, 0;\nmov.b32 %r43, 0;\n"
      "wgmma.fence.sync.aligned;\nsetp.ne.b32 %p1, 0, 0;\n";
  const std::string shape = "m64n" + std::to_string(n) + "k16.f32.bf16.bf16 ";
  const std::string mma = rs ? "wgmma.mma_async.sync.aligned." + shape + accumulators(n) +
                                   ", {%r40, %r41, %r42, %r43}, %rd12, %p1, 1, 1, 0;\n"
                             : "wgmma.mma_async.sync.aligned." + shape + accumulators(n) + ", %rd11, %rd12, %p1, 1, 1, 0, 0;\n";
  return clocks_per_repetition(prologue, mma, "wgmma.commit_group.sync.aligned;\nwgmma.wait_group.sync.aligned 0;\n", 16,
                               128, declarations, constants);
}

// Luo et al. (arXiv 2402.13499): a dependent m64n256k16 chain issues one wgmma every 128.0 clocks.
TEST(SmModelCalibration, DependentWgmmaChainInterval) {
  expect_near_published("m64n256k16 SS chain interval (clk)", wgmma_interval(256, false), 128.0, 0.03);
}

// Random operands: the m64n64k16 SS stream, whose operand reads (32 clk a wgmma through the port)
// nearly match its products at peak (32 clk), runs at the random-data rate of the tensor pipe's
// bracket, Luo et al.'s 648.3 of the 756.5 TFLOPS peak, not at the port's.
TEST(SmModelMechanism, RandomOperandsSlowTheTensorPipeToTheirMeasuredRate) {
  zemu::timing::Sm_constants random_data;
  random_data.tensor_data_efficiency = zemu::timing::kRandomDataTensorEfficiency;
  const double peak_interval = 2.0 * 64 * 64 * 16 / random_data.tensor_flop_per_clock;
  expect_near_published("m64n64k16 SS, random data (of peak)", peak_interval / wgmma_interval(64, false, random_data),
                        648.3 / 756.5, 0.02);
}

// Luo et al.: SS throughput as a fraction of the tensor peak over N (zeros data for N >= 64), and RS
// at N = 32, limited by the shared-memory operand reads at small N.
TEST(SmModelCalibration, WgmmaThroughputOverN) {
  const struct {
    int n;
    bool rs;
    double published;  // fraction of peak
  } points[] = {{8, false, 0.209}, {16, false, 0.379}, {32, false, 0.631}, {64, false, 0.951},
                {128, false, 0.963}, {256, false, 0.963}, {32, true, 0.939}};
  for (const auto& p : points) {
    const double compute = 2.0 * 64 * p.n * 16 / 4096;
    const std::string what = std::string("m64n") + std::to_string(p.n) + "k16 " + (p.rs ? "RS" : "SS") + " fraction of peak";
    expect_near_published(what.c_str(), compute / wgmma_interval(p.n, p.rs), p.published, 0.07);
  }
}

// Luo et al. Table V: 127.9 bytes per clock per SM from shared memory; eight warps storing 16
// bytes per lane without conflicts.
TEST(SmModelCalibration, SharedMemoryBandwidth) {
  const std::string prologue = "shl.b32 %r20, %r1, 4;\nadd.s32 %r21, %r2, %r20;\nmov.b32 %r22, 0;\n";
  const std::string store = "st.shared.v4.u32 [%r21], {%r22, %r22, %r22, %r22};\n";
  const double clocks = clocks_per_repetition(prologue, store, "", 32, 256);
  expect_near_published("shared-memory bytes per clock", 256 * 16 / clocks, 127.9, 0.03);
}

// FA3 (arXiv 2407.08608): 3.9 TFLOPS of special functions on H100 SXM, 16.1 results per clock per
// SM at 1.83 GHz; eight warps of independent ex2.
TEST(SmModelCalibration, MufuThroughput) {
  std::string repeated;
  for (int i = 1; i <= 8; ++i) repeated += "ex2.approx.ftz.f32 %f" + std::to_string(i) + ", %f" + std::to_string(i + 8) + ";\n";
  const std::string prologue = "cvt.rn.f32.u32 %f9, %r1;\nmov.f32 %f10, %f9;\nmov.f32 %f11, %f9;\nmov.f32 %f12, %f9;\n"
                               "mov.f32 %f13, %f9;\nmov.f32 %f14, %f9;\nmov.f32 %f15, %f9;\nmov.f32 %f16, %f9;\n";
  const double clocks = clocks_per_repetition(prologue, repeated, "", 16, 256);
  expect_near_published("MUFU results per clock", 256 * 8 / clocks, 16.1, 0.03);
}

// Conversions queue on a pipe of their own at `conversion_interval` clocks a warp instruction per
// scheduler (an uncalibrated rate, set for sensitivity runs), while the cvt forms that the SM runs
// as FP32 or integer operations (f16 to f32, between integers) issue one a clock whatever it is:
// four warps, one on each scheduler, of 8 independent cvt a repetition.
TEST(SmModelMechanism, ConversionsQueueOnTheirPipeAtItsInterval) {
  const std::string prologue = "cvt.rn.f32.u32 %f9, %r1;\ncvt.rn.f16.f32 %rs1, %f9;\n";
  auto repeated = [](const std::string& form) {
    std::string s;
    for (int i = 1; i <= 8; ++i) {
      if (form == "pack") s += "cvt.rn.bf16x2.f32 %r" + std::to_string(10 + i) + ", %f9, %f9;\n";
      if (form == "widen") s += "cvt.f32.f16 %f" + std::to_string(10 + i) + ", %rs1;\n";
      if (form == "integer") s += "cvt.u64.u32 %rd" + std::to_string(10 + i) + ", %r1;\n";
    }
    return s;
  };
  for (int interval : {1, 2, 4}) {
    zemu::timing::Sm_constants c;
    c.conversion_interval = interval;
    EXPECT_NEAR(clocks_per_repetition(prologue, repeated("pack"), "", 16, 128, "", c), 8.0 * interval, 0.5)
        << interval;
    EXPECT_NEAR(clocks_per_repetition(prologue, repeated("widen"), "", 16, 128, "", c), 8.0, 0.5) << interval;
    EXPECT_NEAR(clocks_per_repetition(prologue, repeated("integer"), "", 16, 128, "", c), 8.0, 0.5)
        << interval;
  }
}

// An HBM read stream at full occupancy (1024 threads, 16 bytes each per repetition) reaches the
// bandwidth the model gives HBM, 90 % of 3.35 TB/s, taken from the stream measurements; checked
// against the H100 PCIe read stream (RRZE gpu-stream: 1942 of 2039 GB/s), which it was not fitted to.
TEST(SmModelCalibration, HbmReadStreamAtFullOccupancy) {
  const std::string prologue = "mul.wide.u32 %rd20, %r1, 16;\nadd.s64 %rd21, %rd1, %rd20;\n";
  const std::string load = "ld.global.v4.u32 {%r3, %r4, %r5, %r6}, [%rd21];\nadd.s64 %rd21, %rd21, 16384;\n";
  const double clocks = clocks_per_repetition(prologue, load, "", 16, 1024);
  const zemu::timing::Sm_constants c;
  const double fraction = 16384 / clocks * 132 * c.clock_ghz * 1e9 / 3.35e12;
  expect_near_published("HBM read stream, fraction of 3.35 TB/s", fraction, 1942.0 / 2039, 0.07);
}

// The mechanism of the outstanding-request cap: half a warp loading the next 256 contiguous bytes
// (two lines) again and again is held to one request per memory latency when only two lines may
// be outstanding, and streams at the SM's HBM share when 256 may.
TEST(SmModelMechanism, OutstandingLinesCapHoldsAStreamToItsLatency) {
  const std::string prologue = "mul.wide.u32 %rd20, %r1, 16;\nadd.s64 %rd21, %rd1, %rd20;\n";
  const std::string load = "ld.global.v4.u32 {%r3, %r4, %r5, %r6}, [%rd21];\nadd.s64 %rd21, %rd21, 256;\n";
  zemu::timing::Sm_constants capped;
  capped.lines_in_flight = 2;
  capped.hbm_latency = 100;
  EXPECT_NEAR(clocks_per_repetition(prologue, load, "", 16, 16, "", capped),
              capped.hbm_latency + 256 / capped.hbm_bytes_per_clock, 1.0);
  const zemu::timing::Sm_constants defaults;
  EXPECT_NEAR(clocks_per_repetition(prologue, load, "", 16, 16), 256 / defaults.hbm_bytes_per_clock, 1.0);
}

// A scheduler issues whichever of its warps is ready: warpgroup 0 runs a chain of dependent ex2,
// each waiting out the unit's latency, while warpgroup 1, one warp on each of the same schedulers,
// issues 8 independent adds per link of the chain in those waits. A repetition costs the chain's
// latency, not the adds' slots taken one per latency.
TEST(SmModelMechanism, AStalledWarpDoesNotHoldUpItsScheduler) {
  auto body = [](int links) {
    std::string s = "shr.u32 %r20, %r1, 7;\nsetp.eq.u32 %p1, %r20, 0;\ncvt.rn.f32.u32 %f1, %r1;\n@%p1 bra CHAIN;\n";
    for (int i = 0; i < 8 * links; ++i) s += "add.f32 %f" + std::to_string(10 + i % 8) + ", %f" + std::to_string(10 + i % 8) + ", %f1;\n";
    s += "bra DONE;\nCHAIN:\n";
    for (int i = 0; i < links; ++i) s += "ex2.approx.ftz.f32 %f1, %f1;\n";
    return s + "DONE:\n";
  };
  const zemu::timing::Sm_constants c;
  const double once = static_cast<double>(modelled(body(16), 256, "", c).cycles);
  const double twice = static_cast<double>(modelled(body(32), 256, "", c).cycles);
  EXPECT_NEAR((twice - once) / 16, c.mufu_latency, 1.0);
}

// A prefetched line is in L2 once HBM has sent it: a load issued well after the prefetch waits the
// L2 latency instead of HBM's, one issued right behind it waits for the prefetch.
TEST(SmModelMechanism, PrefetchedLinesHitTheL2OnceTheyHaveArrived) {
  std::string wait;
  for (int i = 0; i < 300; ++i) wait += "add.s32 %r4, %r4, 1;\n";
  const std::string load = "ld.global.u32 %r3, [%rd1];\nadd.s32 %r5, %r3, 1;\n";
  const zemu::timing::Sm_constants c;
  auto cycles = [&](const std::string& body) { return static_cast<double>(modelled(body, 1, "", c).cycles); };
  const double waited = cycles(wait + load);
  EXPECT_NEAR(cycles("prefetch.global.L2 [%rd1];\n" + wait + load), waited - c.hbm_latency + c.l2_latency, 8.0);
  EXPECT_NEAR(cycles("prefetch.global.L2 [%rd1];\n" + load), cycles(load), 8.0);
}

// Lines a block touches again come from its L1: a chain of dependent loads of one line costs the
// memory latency once, then the L1 latency per load.
TEST(SmModelMechanism, ReloadedLinesHitTheL1) {
  const std::string load = "ld.global.u32 %r3, [%rd1];\nand.b32 %r4, %r3, 0;\ncvt.u64.u32 %rd22, %r4;\nadd.s64 %rd1, %rd1, %rd22;\n";
  const zemu::timing::Sm_constants c;
  EXPECT_NEAR(clocks_per_repetition("", load, "", 8, 32), c.l1_latency + 3 * c.alu_latency, 1.0);
}

// A line is the L1's only once it has arrived: a load right behind another of the same line waits
// for the line, as long as the first does, not the L1 latency. And the loaded line is in L2 too: a
// copy of it (cp.async bypasses the L1) once it has arrived waits the L2 latency, not HBM's.
TEST(SmModelMechanism, LoadedLinesServeLaterAccessesOnceTheyHaveArrived) {
  const zemu::timing::Sm_constants c;
  auto cycles = [&](const std::string& body) {
    return static_cast<double>(modelled(body, 1, ".shared .align 16 .b8 buffer[16];\n", c).cycles);
  };
  const std::string first = "ld.global.u32 %r3, [%rd1];\nadd.s64 %rd2, %rd1, 4;\n";
  const std::string second = "ld.global.u32 %r5, [%rd2];\nadd.s32 %r6, %r5, 1;\n";
  EXPECT_NEAR(cycles(first + second), cycles("add.s64 %rd2, %rd1, 4;\n" + second), 8.0);
  const std::string landed = first + "add.s32 %r4, %r3, 1;\n";
  const std::string copy = "mov.u32 %r10, buffer;\ncp.async.cg.shared.global [%r10], [%rd1], 16;\n"
                           "cp.async.commit_group;\ncp.async.wait_group 0;\n";
  EXPECT_NEAR(cycles(landed + copy) - cycles(landed), c.l2_latency, 16.0);
}

}  // namespace

namespace {

// A producer warp copies 16 bytes a lane from HBM and arrives on an mbarrier once the copies have
// landed (cp.async.mbarrier.arrive.noinc); a consumer warp waits on it and then runs a chain of
// dependent adds. The consumer's chain starts after the copies land, so the block takes the HBM
// latency and the chain; without the wait the two overlap.
TEST(SmModelMechanism, ATryWaitWaitsForTheCopiesItsPhaseTracks) {
  const std::string init = "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra INITIALISED;\nmov.u32 %r3, 32;\n"
                           "mbarrier.init.shared::cta.b64 [%r2], %r3;\nINITIALISED:\nbar.sync 0;\n"
                           "setp.ge.u32 %p3, %r1, 32;\n@%p3 bra CONSUMER;\n"
                           "shl.b32 %r6, %r1, 4;\nadd.s32 %r7, %r2, 1024;\nadd.s32 %r7, %r7, %r6;\n"
                           "mul.wide.u32 %rd20, %r1, 16;\nadd.s64 %rd21, %rd1, %rd20;\n"
                           "cp.async.cg.shared.global [%r7], [%rd21], 16;\n"
                           "cp.async.mbarrier.arrive.noinc.shared::cta.b64 [%r2];\nbra DONE;\nCONSUMER:\n";
  const std::string wait = "mov.u32 %r5, 0;\nWAIT:\nmbarrier.try_wait.parity.shared::cta.b64 %p2, [%r2], %r5;\n@!%p2 bra WAIT;\n";
  std::string chain = "cvt.rn.f32.u32 %f1, %r1;\n";
  for (int i = 0; i < 64; ++i) chain += "add.f32 %f1, %f1, %f1;\n";
  const zemu::timing::Sm_constants c;
  const double waiting = static_cast<double>(modelled(init + wait + chain + "DONE:\n", 64, "", c).cycles);
  const double not_waiting = static_cast<double>(modelled(init + chain + "DONE:\n", 64, "", c).cycles);
  EXPECT_GE(waiting, c.hbm_latency + 64 * c.alu_latency + c.mbarrier_latency);
  EXPECT_LT(not_waiting, c.hbm_latency);
}

// An mbarrier phase completes with its last expected arrival: a consumer waiting for two warps'
// arrivals, one at once and one after a chain of 64 dependent adds, runs its own chain of 64 after
// the later one; without the wait the chains would overlap.
TEST(SmModelMechanism, APhaseCompletesWithItsLastExpectedArrival) {
  std::string chain = "cvt.rn.f32.u32 %f1, %r1;\n";
  for (int i = 0; i < 64; ++i) chain += "add.f32 %f1, %f1, %f1;\n";
  const std::string body = "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra INITIALISED;\nmov.u32 %r3, 64;\n"
                           "mbarrier.init.shared::cta.b64 [%r2], %r3;\nINITIALISED:\nbar.sync 0;\n"
                           "setp.ge.u32 %p3, %r1, 64;\n@%p3 bra CONSUMER;\nsetp.ge.u32 %p4, %r1, 32;\n@%p4 bra LATE;\n"
                           "mbarrier.arrive.shared::cta.b64 _, [%r2];\nbra DONE;\nLATE:\n" + chain +
                           "mov.b32 %r8, %f1;\nmbarrier.arrive.shared::cta.b64 _, [%r2];\nbra DONE;\nCONSUMER:\n"
                           "mov.u32 %r5, 0;\nWAIT:\nmbarrier.try_wait.parity.shared::cta.b64 %p2, [%r2], %r5;\n"
                           "@!%p2 bra WAIT;\n" + chain + "DONE:\n";
  const zemu::timing::Sm_constants c;
  EXPECT_GE(static_cast<double>(modelled(body, 96, "", c).cycles), 2 * 64 * c.alu_latency + c.mbarrier_latency);
}

}  // namespace
