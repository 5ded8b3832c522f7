// The module's attention and combine kernels on the emulator, through the unchanged launchers,
// against attention computed in double precision from its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <cutlass/numeric_types.h>

#include "emulator.h"
#include "front.h"
#include "sm_model.h"
#include "warp_trace.h"
#include "zarn_mla/argument_checks.h"
#include "zarn_mla/zarn_mla_params.h"

namespace {

struct Step {
  std::vector<int> lengths;
  int q_seq_len = 1, heads_q = 16, heads_k = 1;
  bool causal = false;
  bool fp16 = false;
};

uint16_t to_half_bits(float f, bool fp16) {
  if (fp16) {
    const cutlass::half_t h(f);
    return h.raw();
  }
  const cutlass::bfloat16_t b(f);
  return b.raw();
}
float from_half_bits(uint16_t v, bool fp16) {
  return fp16 ? float(cutlass::half_t::bitcast(v)) : float(cutlass::bfloat16_t::bitcast(v));
}

struct Result {
  std::vector<float> out;  // [b, q_seq_len, hq, 512]
  std::vector<float> lse;  // [b, hq, q_seq_len]
  std::vector<double> want_out, want_lse;
  int rows = 0;
};

Result run_step(const Step& s, int seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int batch = static_cast<int>(s.lengths.size());
  const int group = s.heads_q / s.heads_k;
  const int rows = s.q_seq_len * group;
  int max_blocks = 1;
  for (int n : s.lengths) max_blocks = std::max(max_blocks, (n + 63) / 64);
  const int pages = batch * max_blocks + 3;
  std::vector<uint16_t> kv(static_cast<size_t>(pages) * 64 * s.heads_k * 576), q(static_cast<size_t>(batch) * rows * s.heads_k * 576);
  for (auto& v : kv) v = to_half_bits(0.5f * normal(rng), s.fp16);
  for (auto& v : q) v = to_half_bits(2.0f * normal(rng), s.fp16);
  std::vector<int> perm(pages);
  for (int i = 0; i < pages; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<int> block_table(perm.begin(), perm.begin() + batch * max_blocks);

  const int partitions = zemu_partitions(s.heads_k, rows);
  std::vector<int> metadata(partitions * 8), num_splits(batch + 1);
  EXPECT_EQ(zemu_plan(s.lengths.data(), nullptr, batch, s.heads_k, group, s.q_seq_len, metadata.data(), num_splits.data()),
            0);

  Result r;
  r.rows = rows;
  std::vector<uint16_t> out(static_cast<size_t>(batch) * rows * s.heads_k * 512);
  r.lse.resize(static_cast<size_t>(batch) * s.heads_k * rows);
  zemu_attend_args a{};
  a.element = s.fp16 ? kDtypeHalf : kDtypeBFloat16;
  a.batch_size = batch;
  a.seqlen_q = rows;
  a.group_size = group;
  a.num_heads_k = s.heads_k;
  a.num_pages = pages;
  a.page_size = 64;
  a.max_blocks_per_seq = max_blocks;
  a.num_partitions = partitions;
  a.is_causal = s.causal && s.q_seq_len > 1;
  a.softmax_scale = 1.0 / std::sqrt(192.0);
  a.q = q.data();
  a.q_elements = static_cast<int64_t>(q.size());
  a.q_strides[0] = static_cast<int64_t>(s.q_seq_len) * s.heads_q * 576;
  a.q_strides[1] = static_cast<int64_t>(s.heads_q) * 576;
  a.q_strides[2] = 576;
  a.num_tokens = s.q_seq_len;
  a.kv_cache = kv.data();
  a.seqlens_k = s.lengths.data();
  a.block_table = block_table.data();
  a.tile_scheduler_metadata = metadata.data();
  a.num_splits = num_splits.data();
  a.out = out.data();
  a.lse = r.lse.data();
  EXPECT_EQ(zemu_attend(&a), 0) << zemu_report();
  for (uint16_t v : out) r.out.push_back(from_half_bits(v, s.fp16));

  // Attention from its definition, in double precision.
  r.want_out.assign(out.size(), 0.0);
  r.want_lse.assign(r.lse.size(), INFINITY);
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < s.heads_k; ++h)
      for (int row = 0; row < rows; ++row) {
        const int n = s.lengths[b];
        const int position = row / group;
        const int last_key = a.is_causal ? n - s.q_seq_len + position : n - 1;
        const int head_q = h * group + row % group;
        const uint16_t* qr = &q[((static_cast<size_t>(b) * s.q_seq_len + position) * s.heads_q + head_q) * 576];
        std::vector<double> score;
        for (int t = 0; t <= last_key && t < n; ++t) {
          const uint16_t* kr = &kv[((static_cast<size_t>(block_table[b * max_blocks + t / 64]) * 64 + t % 64) * s.heads_k + h) * 576];
          double dot = 0;
          for (int c = 0; c < 576; ++c) dot += double(from_half_bits(qr[c], s.fp16)) * from_half_bits(kr[c], s.fp16);
          score.push_back(dot * a.softmax_scale);
        }
        if (score.empty()) continue;
        const double m = *std::max_element(score.begin(), score.end());
        double sum = 0;
        for (double& x : score) sum += (x = std::exp(x - m));
        r.want_lse[(static_cast<size_t>(b) * s.heads_q + head_q) * s.q_seq_len + position] = m + std::log(sum);
        double* o = &r.want_out[((static_cast<size_t>(b) * s.q_seq_len + position) * s.heads_q + head_q) * 512];
        for (size_t t = 0; t < score.size(); ++t) {
          const uint16_t* kr = &kv[((static_cast<size_t>(block_table[b * max_blocks + t / 64]) * 64 + t % 64) * s.heads_k + h) * 576];
          for (int c = 0; c < 512; ++c) o[c] += score[t] / sum * from_half_bits(kr[c], s.fp16);
        }
      }
  return r;
}

void expect_close(const Result& r, bool fp16) {
  const double eps = fp16 ? 1.0 / 1024 : 1.0 / 128;
  double scale = 0;
  for (double v : r.want_out) scale = std::max(scale, std::fabs(v));
  size_t bad = 0;
  for (size_t i = 0; i < r.out.size(); ++i)
    if (std::fabs(r.out[i] - r.want_out[i]) > 2 * eps * scale + 1e-6 + 2 * eps * std::fabs(r.want_out[i])) ++bad;
  EXPECT_EQ(bad, 0u) << "of " << r.out.size() << " outputs";
  for (size_t i = 0; i < r.lse.size(); ++i) {
    if (std::isinf(r.want_lse[i])) {
      EXPECT_EQ(r.lse[i], INFINITY) << i;
    } else {
      EXPECT_NEAR(r.lse[i], r.want_lse[i], 1e-5 * std::fabs(r.want_lse[i])) << i;
    }
  }
}

TEST(AttentionOnEmulator, SmallStep) {
  zemu_configure(132, 0, 1);
  Step s;
  s.lengths = {70, 130};
  const Result r = run_step(s);
  expect_close(r, false);
  EXPECT_EQ(zemu_error_count(), 0) << zemu_report();
  std::printf("%s", zemu_report());
}

}  // namespace

// ---- the launchers' reports, on the emulated device ----

#include <unistd.h>

#include <fstream>

namespace {

// The 1-based line of the n-th line of a source file that contains `needle`.
int nth_line_of(const std::string& file, const std::string& needle, int n) {
  std::ifstream in(std::string(ZARN_SOURCE_ROOT) + "/" + file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line)
    if (text.find(needle) != std::string::npos && --n == 0) return line;
  return -1;
}

// A step whose schedule the test writes itself: `partitions` rows with no work, and num_splits.
int attend_with_schedule(int partitions, const std::vector<int>& num_splits) {
  const int batch = static_cast<int>(num_splits.size()) - 1;
  std::vector<int> lengths(batch, 10), block_table(batch, 0);
  std::vector<uint16_t> kv(64 * 576, 0), q(static_cast<size_t>(batch) * 16 * 576, 0), out(static_cast<size_t>(batch) * 16 * 512);
  std::vector<float> lse(static_cast<size_t>(batch) * 16);
  std::vector<int> metadata(std::max(partitions, 1) * 8, 0);
  for (int r = 0; r < partitions; ++r) metadata[8 * r] = batch;  // start past the batch: no work
  zemu_attend_args a{};
  a.batch_size = batch;
  a.seqlen_q = 16;
  a.group_size = 16;
  a.num_heads_k = 1;
  a.num_pages = 1;
  a.page_size = 64;
  a.max_blocks_per_seq = 1;
  a.num_partitions = partitions;
  a.softmax_scale = 0.1;
  a.q = q.data();
  a.q_elements = static_cast<int64_t>(q.size());
  a.q_strides[0] = 16 * 576, a.q_strides[1] = 16 * 576, a.q_strides[2] = 576;
  a.num_tokens = 1;
  a.kv_cache = kv.data();
  a.seqlens_k = lengths.data();
  a.block_table = block_table.data();
  a.tile_scheduler_metadata = metadata.data();
  a.num_splits = num_splits.data();
  a.out = out.data();
  a.lse = lse.data();
  return zemu_attend(&a);
}

const std::string kKernelFile = "zarn_mla/zarn_fwd_mla_kernel.h";
const std::string kCombineFile = "zarn_mla/combine_kernel.h";

TEST(LauncherOnEmulatorDeathTest, AnInvalidGridIsReportedWithTheRuntimesMessage) {
  zemu_configure(132, 1, 1);
  const int line = nth_line_of(kKernelFile, "ZARN_CHECK_LAUNCH();", 1);
  EXPECT_EXIT(attend_with_schedule(0, {0, 1}), ::testing::ExitedWithCode(1),
              "^CUDA error \\(zarn_mla/zarn_fwd_mla_kernel\\.h:" + std::to_string(line) +
                  "\\): invalid configuration argument\n$");
}

TEST(LauncherOnEmulatorDeathTest, MoreThan160PartitionsEndTheProcessAfterTheMainKernel) {
  zemu_configure(132, 1, 1);
  const int line = nth_line_of(kKernelFile, "ZARN_ASSERT(false);", 1);
  EXPECT_EXIT(attend_with_schedule(161, {0, 1}), ::testing::ExitedWithCode(1),
              "^Assertion failed \\(zarn_mla/zarn_fwd_mla_kernel\\.h:" + std::to_string(line) + "\\): false\n$");
}

// A kernel's assertion prints its message and faults the device: the launch returned, the next
// synchronisation reports "unspecified launch failure".
TEST(LauncherOnEmulator, TheCombineKernelsAssertionPrintsAndFaultsTheDevice) {
  zemu_configure(132, 1, 1);
  const int assert_line = nth_line_of(kCombineFile, "ZARN_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);", 1);
  // 40 pieces claimed for the sequence, where 32 partitions select the 32-piece combine kernel.
  EXPECT_EQ(attend_with_schedule(32, {0, 40}), cudaErrorLaunchFailure);
  const zemu::Launch_report& combine = zemu::device().launches.back();
  EXPECT_NE(combine.kernel.find("combine_kernel"), std::string::npos);
  EXPECT_EQ(combine.device_output, "Assertion failed (" + kCombineFile + ":" + std::to_string(assert_line) +
                                       "): actual_num_splits <= kMaxSplits\n");
  ASSERT_EQ(combine.errors.size(), 1u);
  EXPECT_NE(combine.errors[0].find("trap: the kernel aborted"), std::string::npos) << combine.errors[0];
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "the fault is sticky";
  zemu_configure(132, 1, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(LauncherOnEmulator, SharedMemoryOverTheDevicesLimitFailsTheAttribute) {
  zemu_configure(132, 1, 1);
  zemu::load_modules(zemu::device());
  // The attention kernels ask for 230400 bytes; the device grants at most 232448 per block.
  for (auto& [stub, k] : zemu::device().kernels) {
    if (k.device_name.find("splitkv_mla_kernel") == std::string::npos) continue;
    EXPECT_EQ(cudaFuncSetAttribute(stub, cudaFuncAttributeMaxDynamicSharedMemorySize, 232449), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(stub, cudaFuncAttributeMaxDynamicSharedMemorySize, 230400), cudaSuccess);
  }
}

}  // namespace

// ---- what the design fixes, in the emulator's counters ----

namespace {

const zemu::Launch_report& attention_launch() {
  for (const zemu::Launch_report& r : zemu::device().launches)
    if (r.kernel.find("splitkv_mla_kernel") != std::string::npos) return r;
  throw std::runtime_error("no attention launch");
}

// The PTX text of a line of the attention kernels' unit.
std::string ptx_line(int line, bool fp16) {
  std::ifstream in(std::string(ZEMU_PTX_DIR) + (fp16 ? "/zarn_fwd_mla_fp16_sm90.ptx" : "/zarn_fwd_mla_bf16_sm90.ptx"));
  std::string text;
  for (int n = 1; std::getline(in, text); ++n)
    if (n == line) return text;
  return "";
}

struct Counter_case {
  const char* name;
  int multiprocessors;  // few multiprocessors split sequences across partitions
  Step step;
};

void PrintTo(const Counter_case& c, std::ostream* os) { *os << c.name; }

class AttentionCounters : public ::testing::TestWithParam<Counter_case> {};

TEST_P(AttentionCounters, EveryKvByteOncePerQueryTileAndConflictFreeHandOffs) {
  const Counter_case& c = GetParam();
  zemu_configure(c.multiprocessors, 0, 1);
  const Result r = run_step(c.step);
  expect_close(r, c.step.fp16);
  const zemu::Launch_report& launch = attention_launch();
  ASSERT_TRUE(launch.errors.empty()) << launch.errors[0];
  const int tiles = (r.rows + 63) / 64;
  uint64_t tokens = 0;
  for (int n : c.step.lengths) tokens += n;
  EXPECT_EQ(launch.counters.bytes_read.at("kv_cache"), tokens * 576 * 2 * tiles * c.step.heads_k);
  // The P and row-scale hand-off, the row statistics, the query and key copies and the split
  // staging need no more wavefronts than their widths do. Only the zero fill of key rows past a
  // sequence's end (2-byte stores through generic addresses) may conflict.
  for (const auto& [line, extra] : launch.counters.extra_wavefronts_by_line) {
    const std::string text = ptx_line(line, c.step.fp16);
    EXPECT_NE(text.find("st.u16"), std::string::npos) << extra << " extra wavefronts at PTX line " << line << ": " << text;
  }
  const uint64_t blocks_of_keys = launch.counters.wgmma_by_shape.at(std::string("m64n64k16.") + (c.step.fp16 ? "f16" : "bf16") + ".SS") / 36;
  EXPECT_EQ(launch.counters.wgmma_by_shape.at(std::string("m64n256k16.") + (c.step.fp16 ? "f16" : "bf16") + ".RS"),
            8 * blocks_of_keys);
}

Step step(std::vector<int> lengths, int q_seq_len, int heads_q, int heads_k, bool causal, bool fp16) {
  Step s;
  s.lengths = std::move(lengths);
  s.q_seq_len = q_seq_len;
  s.heads_q = heads_q;
  s.heads_k = heads_k;
  s.causal = causal;
  s.fp16 = fp16;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, AttentionCounters,
    ::testing::Values(Counter_case{"whole_sequences", 132, step({70, 130, 0}, 1, 16, 1, false, false)},
                      Counter_case{"split_sequences", 3, step({700, 130, 5}, 2, 32, 1, true, true)},
                      Counter_case{"two_kv_heads_two_tiles", 8, step({300, 64}, 1, 160, 2, false, false)}),
    [](const ::testing::TestParamInfo<Counter_case>& info) { return std::string(info.param.name); });

// The trace of one attention block: warpgroup 0 multiplies Q K^T (36 m64n64 steps per key block)
// and its half of P V (4 m64n256 steps), warpgroup 1 copies and multiplies its half of P V; the
// hand-offs are named barriers: 11 and 12 (a landed tile of stage 0 and 1) arrived at by warpgroup
// 1, 15 (rescale factors), 9 (P), 10 (row statistics) and 13 (stage 0 free: the first of the 3
// blocks is the only one with a block two after it) by warpgroup 0, and 8 among warpgroup 1 alone;
// the epilogue uses the block barrier.
TEST(AttentionTrace, EachWarpgroupDoesItsShare) {
  zemu_configure(1, 0, 1);  // one partition: block 0 holds the whole sequence of 3 key blocks
  zemu::timing::Trace_recorder recorder;
  recorder.blocks = {0};
  zemu::device().config.observer = recorder.observer();
  run_step(step({130}, 1, 16, 1, false, false));
  zemu::device().config.observer = {};
  const zemu::timing::Block_trace* attention = nullptr;
  for (const auto& t : recorder.traces())
    if (t.kernel.find("splitkv_mla_kernel") != std::string::npos) attention = &t;
  ASSERT_NE(attention, nullptr);
  ASSERT_EQ(attention->warps.size(), 8u);
  using zemu::timing::Instruction_class;
  for (int warp = 0; warp < 8; ++warp) {
    int ss = 0, rs = 0, copies = 0;
    std::set<int> arrived, synced;
    for (const auto& w : attention->warps[warp]) {
      if (w.kind == Instruction_class::WgmmaMma) (w.wgmma_rs ? rs : ss) += 1;
      if (w.kind == Instruction_class::AsyncCopy) ++copies;
      if (w.kind == Instruction_class::Barrier) (w.barrier_arrive ? arrived : synced).insert(w.barrier_id);
    }
    const bool scores = warp < 4;
    EXPECT_EQ(ss, scores ? 3 * 36 : 0) << warp;
    EXPECT_EQ(rs, 3 * 4) << warp;
    EXPECT_EQ(copies > 0, !scores) << warp;
    const std::set<int> expected_arrivals = scores ? std::set<int>{9, 10, 13, 15} : std::set<int>{11, 12};
    // Barrier 1 is the epilogue's; one sequence, so no block-wide barrier (0) between two.
    const std::set<int> expected_waits = scores ? std::set<int>{1, 11, 12} : std::set<int>{1, 8, 9, 10, 13, 15};
    EXPECT_EQ(arrived, expected_arrivals) << warp;
    EXPECT_EQ(synced, expected_waits) << warp;
  }
  // One tile over 130 keys of 1,152 bytes: at one SM's share of HBM the stream outlasts the
  // 3 x 2,176 clocks of tensor work of the 3 key blocks, and the block takes longer than either.
  const zemu::timing::Sm_timing t = zemu::timing::replay(*attention);
  std::printf("one attention block over 3 key blocks: %llu modelled clocks; busy: tensor %.0f, shared %.0f, hbm %.0f\n",
              static_cast<unsigned long long>(t.cycles), t.busy.at("tensor"), t.busy.at("shared"), t.busy.at("hbm"));
  EXPECT_GE(t.busy.at("hbm"), t.busy.at("tensor"));
  EXPECT_GE(static_cast<double>(t.cycles), t.busy.at("hbm"));
  EXPECT_NEAR(t.busy.at("tensor"), 3 * 2176, 1);
}

}  // namespace
