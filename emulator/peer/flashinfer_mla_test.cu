// A peer's published Hopper MLA decode kernel (FlashInfer's, fetched at build time into the build
// folder) run on the emulator through its own planner and launcher, and checked against float64
// attention: shows the emulator runs a foreign kernel right before the cycle model times it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <flashinfer/attention/mla_hopper.cuh>
#include <flashinfer/attention/scheduler.cuh>

#include "emulator.h"
#include "sm_model.h"
#include "warp_trace.h"

// The PTX compile of this unit runs no host code and needs no directory.
#ifndef ZEMU_PEER_PTX_DIR
#define ZEMU_PEER_PTX_DIR ""
#endif

namespace {

using Params = flashinfer::MLAParams<nv_bfloat16, nv_bfloat16, nv_bfloat16, int32_t>;
constexpr int kLatent = 512, kRope = 64;

struct Peer_case {
  std::vector<int> kv_lens;
  int page_size;
  int num_heads;
  int multiprocessors;
  bool splits;  // whether the plan splits a request's keys over blocks
};

float to_float(nv_bfloat16 v) {
  uint16_t bits;
  std::memcpy(&bits, &v, 2);
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &wide, 4);
  return f;
}

nv_bfloat16 to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits += 0x7fff + ((bits >> 16) & 1);  // to nearest, ties to even
  const uint16_t half = static_cast<uint16_t>(bits >> 16);
  nv_bfloat16 v;
  std::memcpy(&v, &half, 2);
  return v;
}

template <typename T>
T* device_copy(const std::vector<T>& host, const char* name) {
  void* p = zemu::allocate(std::max<size_t>(host.size() * sizeof(T), 16), name);
  std::memcpy(p, host.data(), host.size() * sizeof(T));
  zemu::mark_defined(p, host.size() * sizeof(T));
  return static_cast<T*>(p);
}

void PrintTo(const Peer_case& c, std::ostream* os) {
  *os << c.kv_lens.size() << " requests, pages of " << c.page_size << ", " << c.num_heads << " heads, "
      << c.multiprocessors << " SMs";
}

// One call of the peer's kernel: its inputs, planned by its own planner and run by its launcher.
struct Peer_run {
  std::vector<int> kv_indptr, kv_indices;
  std::vector<nv_bfloat16> q_nope, q_pe, ckv, kpe;
  double scale = 0;
  Params params{};
  const nv_bfloat16* out = nullptr;
  const float* lse = nullptr;
  zemu::Launch_report report;
};

Peer_run run_peer(const Peer_case& c) {
  zemu::reset_device(c.multiprocessors);
  // The kernel relies on the hardware where the ISA leaves the behaviour undefined (its wgmma reads
  // cp.async data with no proxy fence; its reductions shuffle with member mask 0x11111111 in all
  // lanes; lanes of a warp share shared memory with no warp barrier, e.g. reading back rows other
  // lanes stored by stmatrix; 0.2.3's consumer warpgroups rewrite their exchanged row maxima while
  // the other may still read them): findings, printed and checked by the test, past which it runs on.
  zemu::device().config.hardware_tolerances = true;
  Peer_run r;
  const int batch = static_cast<int>(c.kv_lens.size()), heads = c.num_heads;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  auto random_bf16 = [&](size_t n) {
    std::vector<nv_bfloat16> v(n);
    for (auto& x : v) x = to_bf16(uniform(rng));
    return v;
  };
  // One new token a request; pages of each request in a shuffled order of the cache.
  std::vector<int> qo_indptr(batch + 1);
  r.kv_indptr.assign(batch + 1, 0);
  for (int b = 0; b < batch; ++b) {
    qo_indptr[b + 1] = b + 1;
    r.kv_indptr[b + 1] = r.kv_indptr[b] + (c.kv_lens[b] + c.page_size - 1) / c.page_size;
  }
  const int pages = r.kv_indptr[batch];
  for (int p = 0; p < pages; ++p) r.kv_indices.push_back(p);
  std::shuffle(r.kv_indices.begin(), r.kv_indices.end(), rng);
  r.q_nope = random_bf16(size_t(batch) * heads * kLatent);
  r.q_pe = random_bf16(size_t(batch) * heads * kRope);
  r.ckv = random_bf16(size_t(pages) * c.page_size * kLatent);
  r.kpe = random_bf16(size_t(pages) * c.page_size * kRope);
  r.scale = 1.0 / std::sqrt(double(kLatent + kRope));

  // The peer's own planner, on the host, into its workspaces.
  const size_t float_bytes = 64 << 20, int_bytes = 8 << 20;
  void* float_buffer = zemu::allocate(float_bytes, "peer float workspace");
  void* int_buffer = zemu::allocate(int_bytes, "peer int workspace");
  std::vector<uint8_t> page_locked(int_bytes);
  std::vector<int> kv_lens = c.kv_lens;
  flashinfer::MLAPlanInfo plan;
  if (flashinfer::MLAPlan<int>(float_buffer, float_bytes, int_buffer, page_locked.data(), int_bytes, plan,
                               qo_indptr.data(), r.kv_indptr.data(), kv_lens.data(), batch, heads, kLatent, false,
                               nullptr) != cudaSuccess)
    throw std::runtime_error("the peer's planner failed");
  zemu::mark_defined(int_buffer, int_bytes);

  Params& params = r.params;
  params.q_nope = device_copy(r.q_nope, "q_nope");
  params.q_pe = device_copy(r.q_pe, "q_pe");
  params.ckv = device_copy(r.ckv, "ckv");
  params.kpe = device_copy(r.kpe, "kpe");
  params.kv_indices = device_copy(r.kv_indices, "kv_indices");
  auto at = [&](int64_t offset) { return flashinfer::GetPtrFromBaseOffset<int>(int_buffer, offset); };
  params.q_indptr = at(plan.q_indptr_offset);
  params.kv_indptr = at(plan.kv_indptr_offset);
  params.partial_indptr = at(plan.partial_indptr_offset);
  params.merge_packed_offset_start = at(plan.merge_packed_offset_start_offset);
  params.merge_packed_offset_end = at(plan.merge_packed_offset_end_offset);
  params.merge_partial_packed_offset_start = at(plan.merge_partial_packed_offset_start_offset);
  params.merge_partial_packed_offset_end = at(plan.merge_partial_packed_offset_end_offset);
  params.merge_partial_stride = at(plan.merge_partial_stride_offset);
  params.q_len = at(plan.q_len_offset);
  params.kv_len = at(plan.kv_len_offset);
  params.q_start = at(plan.q_start_offset);
  params.kv_start = at(plan.kv_start_offset);
  params.kv_end = at(plan.kv_end_offset);
  params.work_indptr = at(plan.work_indptr_offset);
  auto* out = static_cast<nv_bfloat16*>(zemu::allocate(size_t(batch) * heads * kLatent * 2, "out"));
  auto* lse = static_cast<float*>(zemu::allocate(size_t(batch) * heads * 4, "lse"));
  params.final_o = out;
  params.final_lse = lse;
  params.partial_o = flashinfer::GetPtrFromBaseOffset<nv_bfloat16>(float_buffer, plan.partial_o_offset);
  params.partial_lse = flashinfer::GetPtrFromBaseOffset<float>(float_buffer, plan.partial_lse_offset);
  params.num_heads = flashinfer::uint_fastdiv(heads);
  params.block_size = flashinfer::uint_fastdiv(c.page_size);
  params.q_nope_stride_n = heads * kLatent;
  params.q_nope_stride_h = kLatent;
  params.q_pe_stride_n = heads * kRope;
  params.q_pe_stride_h = kRope;
  params.ckv_stride_page = c.page_size * kLatent;
  params.ckv_stride_n = kLatent;
  params.kpe_stride_page = c.page_size * kRope;
  params.kpe_stride_n = kRope;
  params.o_stride_n = heads * kLatent;
  params.o_stride_h = kLatent;
  params.sm_scale = static_cast<float>(r.scale);
  if (flashinfer::mla::BatchMLAPageAttentionHopper<flashinfer::MaskMode::kNone, kLatent, kRope, Params>(
          params, plan.num_blks_x, plan.num_blks_y, nullptr) != cudaSuccess ||
      cudaDeviceSynchronize() != cudaSuccess)
    throw std::runtime_error("the peer's launch failed: " +
                             (zemu::device().launches.empty() || zemu::device().launches.back().errors.empty()
                                  ? std::string("no launch")
                                  : zemu::device().launches.back().errors[0]));
  r.out = out;
  r.lse = lse;
  r.report = zemu::device().launches.back();
  return r;
}

class PeerKernelOnTheEmulator : public ::testing::TestWithParam<Peer_case> {};

TEST_P(PeerKernelOnTheEmulator, MatchesFloat64Attention) {
  const Peer_case& c = GetParam();
  const Peer_run r = run_peer(c);
  const zemu::Launch_report& report = r.report;
  const Params& params = r.params;
  const int batch = static_cast<int>(c.kv_lens.size()), heads = c.num_heads;
  const std::vector<int>& kv_indptr = r.kv_indptr;
  const std::vector<int>& kv_indices = r.kv_indices;
  const std::vector<nv_bfloat16>&q_nope = r.q_nope, &q_pe = r.q_pe, &ckv = r.ckv, &kpe = r.kpe;
  const nv_bfloat16* out = r.out;
  const float* lse = r.lse;
  const double scale = r.scale;
  ASSERT_TRUE(report.errors.empty()) << report.errors.at(0);
  ASSERT_FALSE(report.warnings.empty());
  std::set<std::string> kinds;
  for (const std::string& w : report.warnings) kinds.insert(w.substr(0, w.find(" (kernel")));
  for (const std::string& k : kinds) std::printf("warning: %s\n", k.c_str());
  for (const std::string& w : report.warnings)
    EXPECT_TRUE(w.find("no fence.proxy.async") != std::string::npos || w.find("outside the member mask") != std::string::npos ||
                w.find("shared-memory race") != std::string::npos)
        << w;

  // float64 attention over the same bf16 values; the peer's lse is in base 2.
  double worst = 0, worst_lse = 0;
  for (int b = 0; b < batch; ++b) {
    for (int h = 0; h < heads; ++h) {
      const size_t q = (size_t(b) * heads + h);
      std::vector<double> s(c.kv_lens[b]);
      double top = -INFINITY;
      for (int j = 0; j < c.kv_lens[b]; ++j) {
        const size_t row = size_t(kv_indices[kv_indptr[b] + j / c.page_size]) * c.page_size + j % c.page_size;
        double dot = 0;
        for (int d = 0; d < kLatent; ++d) dot += double(to_float(q_nope[q * kLatent + d])) * to_float(ckv[row * kLatent + d]);
        for (int d = 0; d < kRope; ++d) dot += double(to_float(q_pe[q * kRope + d])) * to_float(kpe[row * kRope + d]);
        s[j] = dot * scale;
        top = std::max(top, s[j]);
      }
      if (c.kv_lens[b] == 0) {
        // An empty request: zeros, and the peer's lse sentinel (its initial maximum, -5e4 in base 2,
        // not minus infinity).
        for (int d = 0; d < kLatent; ++d) ASSERT_EQ(to_float(out[q * kLatent + d]), 0.f) << "request " << b;
        EXPECT_LT(lse[q], -1e4) << "request " << b;
        continue;
      }
      double sum = 0;
      for (double& x : s) sum += (x = std::exp(x - top));
      worst_lse = std::max(worst_lse, std::fabs(lse[q] - (top + std::log(sum)) / std::log(2.0)));
      for (int d = 0; d < kLatent; ++d) {
        double o = 0;
        for (int j = 0; j < c.kv_lens[b]; ++j) {
          const size_t row = size_t(kv_indices[kv_indptr[b] + j / c.page_size]) * c.page_size + j % c.page_size;
          o += s[j] * to_float(ckv[row * kLatent + d]);
        }
        const double got = to_float(out[q * kLatent + d]);
        ASSERT_TRUE(std::isfinite(got)) << "request " << b << " head " << h << " channel " << d;
        worst = std::max(worst, std::fabs(got - o / sum));
      }
    }
  }
  // bf16 output: 2^-8 relative to values below 1, and the bf16 probabilities' rounding.
  EXPECT_LT(worst, 1e-2);
  EXPECT_LT(worst_lse, 1e-3);
  // The query tiles the plan split, whose partials the kernel merges after its grid barrier.
  int merged_tiles = 0;
  for (int i = 0; i < c.multiprocessors; ++i)
    merged_tiles += params.merge_packed_offset_end[i] > params.merge_packed_offset_start[i];
  EXPECT_EQ(merged_tiles > 0, c.splits) << merged_tiles;
  std::printf("peer kernel on the emulator: %d requests, pages of %d, %d heads, %d SMs, grid %u x %u, %d merged "
              "pieces: out error %.2e, lse error %.2e, %zu warnings\n",
              batch, c.page_size, heads, c.multiprocessors, report.grid[0], report.grid[1], merged_tiles, worst,
              worst_lse, report.warnings.size());
}

INSTANTIATE_TEST_SUITE_P(Emulator, PeerKernelOnTheEmulator,
                         // Unsplit, then split over the SMs and merged after the grid barrier.
                         ::testing::Values(Peer_case{{70, 33}, 16, 16, 4, false}, Peer_case{{130}, 1, 128, 4, false},
                                           Peer_case{{900, 40}, 16, 16, 4, true}, Peer_case{{300}, 1, 128, 4, true},
                                           Peer_case{{0, 517, 64}, 64, 64, 8, true},
                                           Peer_case{{1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}, 64, 128, 8, false}));

}  // namespace

namespace {

// --model BATCH KV_LEN HEADS PAGE_SIZE SMS HBM_BYTES_PER_CLOCK [TIMELINE.json]: runs the kernel on
// that case, traces block 0 and replays it on the SM model with that share of HBM (0: the model's
// default, a 132nd), at the tensor pipe's two rates of its bracket; prints the block's predicted
// clocks as JSON.
int model_block(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s --model BATCH KV_LEN HEADS PAGE_SIZE SMS HBM_BYTES_PER_CLOCK [TIMELINE.json]\n",
                 argv[0]);
    return 2;
  }
  const int batch = std::atoi(argv[2]), kv_len = std::atoi(argv[3]);
  const Peer_case c{std::vector<int>(batch, kv_len), std::atoi(argv[5]), std::atoi(argv[4]), std::atoi(argv[6]), false};
  zemu::timing::Trace_recorder recorder;
  recorder.blocks = {0};
  zemu::device().config.observer = recorder.observer();
  const Peer_run r = run_peer(c);
  zemu::device().config.observer = {};
  const zemu::timing::Block_trace& trace = recorder.traces().at(0);
  zemu::timing::Sm_constants constants;
  if (std::atof(argv[7]) > 0) constants.hbm_bytes_per_clock = std::atof(argv[7]);
  const bool timeline = argc > 8;
  const zemu::timing::Sm_timing timing = zemu::timing::replay(trace, constants, timeline);
  if (timeline) std::ofstream(argv[8]) << zemu::timing::chrome_trace(timing, constants.clock_ghz);
  // The other end of the tensor rate's bracket: random operands.
  zemu::timing::Sm_constants random_data = constants;
  random_data.tensor_data_efficiency = zemu::timing::kRandomDataTensorEfficiency;
  const uint64_t random_data_cycles = zemu::timing::replay(trace, random_data).cycles;
  std::printf("{\"grid\": [%u, %u], \"threads\": %u, \"cycles\": %llu, \"cycles_random_data\": %llu, "
              "\"clock_ghz\": %g, \"instructions\": %llu, "
              "\"busy\": {\"issue\": %.0f, \"tensor\": %.0f, \"shared\": %.0f, \"hbm\": %.0f, \"mufu\": %.0f}}\n",
              r.report.grid[0], r.report.grid[1], trace.threads, static_cast<unsigned long long>(timing.cycles),
              static_cast<unsigned long long>(random_data_cycles), constants.clock_ghz, static_cast<unsigned long long>(timing.instructions),
              timing.busy_clocks("issue"), timing.busy_clocks("tensor"), timing.busy_clocks("shared"),
              timing.busy_clocks("hbm"), timing.busy_clocks("mufu"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The peer's PTX, not the module's, is what this program's kernels run as.
  setenv("ZARN_EMULATOR_PTX", ZEMU_PEER_PTX_DIR, 1);
  if (argc > 1 && std::string(argv[1]) == "--model") return model_block(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
