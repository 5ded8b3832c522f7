// A cycle model of one Hopper SM running one thread block: the warps' traces (warp_trace.h)
// replayed against the SM's shared resources. Every constant is named, sourced ([P] a primary
// measurement, [S] a secondary report of one, [D] derived, [C] a calibrated simulator's setting;
// docs/cycle-model.md lists the publications) and overridable. One block: the lines it touches
// again hit its L1 (loads) or L2 (cp.async, after a store); other SMs are the chip layer's
// (zarn_emulator.chip), which reads the chip's figures below through zemu_chip_constant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "warp_trace.h"

namespace zemu::timing {

// The modelled chip, an H100/H800 SXM: its clock, the HBM stream that all SMs share, and one SM's
// share of L2 bandwidth. Set here only.
constexpr double kClockGhz = 1.83;                  // tensor-peak clock [S, NVIDIA H100 whitepaper via Lockwood]
constexpr double kHbmBytesPerSecond = 0.9 * 3.35e12;  // 90 % of 3.35 TB/s, as streaming kernels reach [D]
constexpr double kL2BytesPerClock = 35;             // one SM's share [S Luo Table V: 3942-4472 B/clk on 114 SMs]
// The whole L2's bandwidth, which the SMs that read L2 at once share: Luo et al.'s two measurements
// (Table V, H800 PCIe: 3,942 B/clk with FP32.v4 loads, 4,472 B/clk) [S]. The higher is the model's
// default, the lower the other end of its bracket.
constexpr double kL2ChipBytesPerClockLow = 3942, kL2ChipBytesPerClockHigh = 4472;
// The tensor pipe's rate with random operands, of its rate with zeros: m64n64k16 SS 648.3 of 756.5
// TFLOPS (0.857; 719.6, 0.951, with zeros), m64n256k16 0.880 [S Luo et al. 2402.13499, H800 PCIe at
// its 350 W cap, who put it down to the clock falling with the power the data draws]. The model's
// tensor pipe runs at 1 by default; this is the other end of its bracket.
constexpr double kRandomDataTensorEfficiency = 0.857;

struct Sm_constants {
  double clock_ghz = kClockGhz;
  int schedulers = 4;                     // warp w issues on scheduler w mod 4, one instruction per clock [S, C]
  int alu_latency = 4;                    // dependent FP32/INT result [C FlashGPU-Sim, P Accel-Sim]
  int mufu_interval = 8;                  // clocks per warp instruction per scheduler: 16 results/clk/SM [P FA3]
  int mufu_latency = 23;                  // [P Accel-Sim sfu 23,8]
  // Clocks per warp conversion per scheduler (cvt between floating-point formats, or between one
  // and an integer: F2F, F2FP, I2F): no Hopper measurement of their rate; 1 charges them as any
  // ALU instruction, 2 and 4 are the sensitivity runs of docs/cycle-model.md [uncalibrated].
  int conversion_interval = 1;
  double shared_bytes_per_clock = 128;    // the shared-memory port [S Luo Table V, P RRZE]
  int shared_latency = 29;                // shared-memory load [S Luo Table IV, C FlashGPU-Sim]
  double tensor_flop_per_clock = 4096;    // dense BF16 [D 989.4 TFLOPS / (132 x 1.83 GHz)]
  double tensor_data_efficiency = 1;      // of that rate: 1, or kRandomDataTensorEfficiency for random data
  int wgmma_issue_ss = 4, wgmma_issue_rs = 3;  // [C FlashGPU-Sim]
  int wgmma_tail_ss = 66, wgmma_tail_rs = 64;  // completion after the last occupied clock [C FlashGPU-Sim]
  int wgmma_floor = 13;                   // least occupancy of one wgmma [S 2501.12084 via a table]
  // One SM's share of the HBM stream [D].
  double hbm_bytes_per_clock = kHbmBytesPerSecond / (kClockGhz * 1e9) / kDefaultMultiprocessors;
  int hbm_latency = 650;                  // [P HPMLL and RRZE pointer chases: 598-690 clk]
  double l2_bytes_per_clock = kL2BytesPerClock;
  int l2_latency = 370;                   // L2 hit, the mean of near (264) and far (470-500) partitions [P HPMLL, D]
  int l1_latency = 32;                    // L1 hit [P HPMLL pointer chase, RRZE GH200]
  int lines_in_flight = 256;              // 128-byte requests an SM keeps outstanding [C FlashGPU-Sim]
  int barrier_latency = 25;               // bar.sync release: no Hopper measurement; mbarrier 29/32 [C]
  int mbarrier_latency = 32;              // a try_wait's release after its phase completes: the 29/32 above [C]
  int wait_release = 5;                   // cp.async.wait_group after its condition [C FlashGPU-Sim]
};

// One span of the timeline: a warp's instruction from issue to its result, or a resource busy.
struct Timeline_span {
  std::string track;  // "warp 3", "tensor", "shared", "hbm"
  std::string name;
  double start, duration;  // clocks
};

// Busy clocks per resource and the block's duration.
struct Sm_timing {
  uint64_t cycles = 0;
  std::map<std::string, double> busy;  // "issue" (busiest scheduler), "tensor", "shared", "hbm", "mufu"
  uint64_t instructions = 0;           // warp instructions replayed
  std::vector<Timeline_span> timeline;  // when asked for

  double busy_clocks(const std::string& resource) const {
    const auto it = busy.find(resource);
    return it == busy.end() ? 0.0 : it->second;
  }
};

// The timeline as a Chrome trace (chrome://tracing, Perfetto): a track per warp and per resource,
// microseconds at `clock_ghz`.
std::string chrome_trace(const Sm_timing& timing, double clock_ghz);

// Replays one block's trace; throws std::runtime_error on a trace it cannot replay (a collective
// that not all of its warps reach).
Sm_timing replay(const Block_trace& trace, const Sm_constants& constants = {}, bool timeline = false);

}  // namespace zemu::timing
