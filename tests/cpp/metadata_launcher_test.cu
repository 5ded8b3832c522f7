// The planning launcher's batch bound: a native caller that bypasses the operator entry gets the
// fatal report, before anything touches the CUDA runtime.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host_plan.h"
#include "zarn_mla/zarn_mla_params.h"
#include "source_lines.h"

namespace {

TEST(MetadataLauncherDeathTest, BatchOf4096EndsTheProcessWithTheAssertionLine) {
  Mla_metadata_params params{};
  // A dense plan (a sparse one has no lengths); the assertion comes before any read of them.
  int lengths = 0;
  params.seqlens_k_ptr = &lengths;
  params.batch_size = MaxBatchSize;
  params.kv_block_size = kKvBlockSize;
  params.split_overhead_blocks = kSplitOverheadBlocks;
  params.num_partitions = 1;
  const std::string file = "zarn_mla/zarn_fwd_mla_metadata.cu";
  const int line = zarn_test::line_of(file, "ZARN_ASSERT(params.batch_size < MaxBatchSize)");
  const std::string expected =
      "Assertion failed (" + file + ":" + std::to_string(line) + "): params.batch_size < MaxBatchSize\n";
  EXPECT_EXIT(get_mla_metadata_func(params, nullptr), ::testing::ExitedWithCode(1),
              zarn_test::exactly(expected));
}

}  // namespace

namespace {

// The planning kernel on a device writes what the host walk computes from the same source.
TEST(MetadataKernelOnDevice, MatchesTheHostWalkForRandomBatches) {
  int devices = 0, major = 0, minor = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) GTEST_SKIP() << "needs an sm_90 CUDA device: none found";
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
  cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
  if (major != 9 || minor != 0)
    GTEST_SKIP() << "needs an sm_90 CUDA device: device 0 has compute capability " << major << "." << minor;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const int batch = std::uniform_int_distribution<int>(1, MaxBatchSize - 1)(rng);
    const int partitions = std::uniform_int_distribution<int>(1, kLargestSplitCount)(rng);
    std::vector<int> seqlens(batch);
    for (auto& s : seqlens) s = std::uniform_int_distribution<int>(0, 100000)(rng);

    const zarn_test::Host_plan plan = zarn_test::plan_on_host(seqlens, partitions);
    // Words 5 to 7 stay as allocated (all ones here); the producer never writes them.
    const std::vector<int> expected_table = zarn_test::table_words(plan, -1);
    const std::vector<int>& expected_splits = plan.num_splits;

    int *seqlens_d, *table_d, *splits_d;
    ASSERT_EQ(cudaMalloc(&seqlens_d, batch * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&table_d, expected_table.size() * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&splits_d, (batch + 1) * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(seqlens_d, seqlens.data(), batch * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(table_d, 0xff, expected_table.size() * sizeof(int)), cudaSuccess);
    Mla_metadata_params params{seqlens_d, table_d, splits_d, batch, kKvBlockSize, kSplitOverheadBlocks, partitions};
    get_mla_metadata_func(params, nullptr);
    std::vector<int> table(expected_table.size()), splits(batch + 1);
    ASSERT_EQ(cudaMemcpy(table.data(), table_d, table.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(splits.data(), splits_d, splits.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(seqlens_d), cudaFree(table_d), cudaFree(splits_d);

    EXPECT_EQ(splits, expected_splits) << "trial " << trial;
    EXPECT_EQ(table, expected_table) << "trial " << trial;
  }
}

}  // namespace
