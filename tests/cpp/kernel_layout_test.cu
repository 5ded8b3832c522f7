// The attention kernel's layouts, evaluated on the host from the traits the kernel uses: the
// swizzled slab layout of the Q and K tiles and its value view, the accumulator fragment order,
// P as the register operand of the value product, the P hand-off, the copy distribution and the
// split-path staging index.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "zarn_mla/fragment_order.h"
#include "zarn_mla/paging.h"
#include "zarn_mla/zarn_fwd_mla_traits.h"

namespace {

using namespace cute;
using Element = cutlass::bfloat16_t;
using Traits = zarn::Splitkv_traits<Element>;
using HalfTraits = zarn::Splitkv_traits<cutlass::half_t>;

// Host stand-in for the kernel's shared memory: both key stages, 1024-byte aligned.
alignas(1024) Element smem[2 * 64 * 576];

// The documented slab address: slab x / 64 at 8192 bytes each; inside it, 128 bytes per row with
// the 16-byte chunk index XORed by the row modulo 8.
int slab_byte_offset(int row, int col) {
  const int o = row * 128 + (col % 64) * 2;
  return (col / 64) * 8192 + (o ^ (((o >> 7) & 7) << 4));
}

template <class Tensor_>
int byte_offset(const Tensor_& t, int i, int j) {
  return static_cast<int>(reinterpret_cast<const char*>(&t(i, j)) - reinterpret_cast<const char*>(smem));
}

template <class Tensor_>
int byte_offset(const Tensor_& t, int i, int j, int stage) {
  return static_cast<int>(reinterpret_cast<const char*>(&t(i, j, stage)) - reinterpret_cast<const char*>(smem));
}

TEST(SlabLayout, DocumentedEdgeCases) {
  Tensor sQ = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutQ{});
  EXPECT_EQ(byte_offset(sQ, 0, 0), 0);
  EXPECT_EQ(byte_offset(sQ, 0, 7), 14);  // row 0, columns 0-7: the first 16 bytes
  EXPECT_EQ(byte_offset(sQ, 1, 0), 144);  // 128 XOR 16
  EXPECT_EQ(byte_offset(sQ, 8, 0), 1024);
  EXPECT_EQ(byte_offset(sQ, 0, 64), 8192);
  Tensor sK = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutK{});
  EXPECT_EQ(byte_offset(sK, 5, 300, 1) - byte_offset(sK, 5, 300, 0), 73728);
}

TEST(SlabLayout, QueryKeyAndOutputTilesFollowTheSlabFormulaEverywhere) {
  Tensor sQ = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutQ{});
  Tensor sK = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutK{});
  Tensor sO = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutO{});
  Tensor sQ_half = make_tensor(make_smem_ptr(reinterpret_cast<cutlass::half_t*>(smem)), HalfTraits::SmemLayoutQ{});
  int mismatches = 0;
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 576; ++c) {
      const int expected = slab_byte_offset(r, c);
      mismatches += byte_offset(sQ, r, c) != expected;
      mismatches += reinterpret_cast<const char*>(&sQ_half(r, c)) - reinterpret_cast<const char*>(smem) != expected;
      for (int stage = 0; stage < 2; ++stage) mismatches += byte_offset(sK, r, c, stage) != expected + 73728 * stage;
      if (c < 512) mismatches += byte_offset(sO, r, c) != expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SlabLayout, ValueViewReadsTheKeyBytesByValueColumnAndToken) {
  Tensor sK = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutK{});
  int mismatches = 0;
  for (int stage = 0; stage < 2; ++stage) {
    Tensor sV = make_tensor(make_smem_ptr(smem + stage * 64 * 576), Traits::SmemLayoutV{});
    for (int token = 0; token < 64; ++token)
      for (int col = 0; col < 512; ++col) mismatches += byte_offset(sV, col, token) != byte_offset(sK, token, col, stage);
  }
  EXPECT_EQ(mismatches, 0);
}

// Coordinates (row, column) of every accumulator value of thread t, as CuTe partitions them.
template <class TiledMma, int N>
void expect_fragment_order() {
  Tensor identity = make_identity_tensor(Shape<_64, Int<N>>{});
  int mismatches = 0;
  for (int t = 0; t < 128; ++t) {
    Tensor part = TiledMma{}.get_thread_slice(t).partition_C(identity);
    ASSERT_EQ(int(size(part)), 64 * N / 128);
    for (int v = 0; v < int(size(part)); ++v) {
      mismatches += get<0>(part(v)) != zarn::fragment_row(t, v);
      mismatches += get<1>(part(v)) != zarn::fragment_col(t, v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FragmentOrder, ScoreAccumulator) { expect_fragment_order<Traits::TiledMmaS, 64>(); }
TEST(FragmentOrder, OutputAccumulator) { expect_fragment_order<Traits::TiledMmaO, 256>(); }

TEST(FragmentOrder, ThreadOneHoldsColumnsTwoAndThreeOfRowsZeroAndEight) {
  EXPECT_EQ(zarn::fragment_row(1, 0), 0);
  EXPECT_EQ(zarn::fragment_col(1, 0), 2);
  EXPECT_EQ(zarn::fragment_col(1, 1), 3);
  EXPECT_EQ(zarn::fragment_row(1, 2), 8);
  EXPECT_EQ(zarn::fragment_row(127, 3), 63);
}

// P leaves the score accumulator and enters the value product without moving between registers:
// the A operand coordinate of every register equals the score coordinate it was converted from.
TEST(FragmentOrder, ScoreRegistersAreTheValueProductsAOperand) {
  Tensor scores = make_identity_tensor(Shape<_64, _64>{});
  int mismatches = 0;
  for (int t = 0; t < 128; ++t) {
    Tensor s = Traits::TiledMmaS{}.get_thread_slice(t).partition_C(scores);
    Tensor a = Traits::TiledMmaO{}.get_thread_slice(t).partition_A(scores);
    ASSERT_EQ(size(a), size(Traits::PFragmentLayout{}));
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 8; ++i) {
        const int reg = Traits::PFragmentLayout{}(i, 0, k);
        mismatches += a(i, 0, k) != s(reg);
      }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PTile, EntriesHoldTheThreadsColumnGroup) {
  EXPECT_EQ(zarn::p_tile_offset(0, 1), 8);
  EXPECT_EQ(zarn::p_tile_offset(1, 0), 1024);
  // Entry (j, t) is values 4j .. 4j+3 of thread t: (r0, c), (r0, c+1), (r0+8, c), (r0+8, c+1).
  for (int t = 0; t < 128; ++t)
    for (int j = 0; j < 8; ++j) {
      const int c = 8 * j + 2 * (t % 4);
      EXPECT_EQ(zarn::fragment_col(t, 4 * j), c);
      EXPECT_EQ(zarn::fragment_col(t, 4 * j + 1), c + 1);
      EXPECT_EQ(zarn::fragment_row(t, 4 * j + 2), zarn::fragment_row(t, 4 * j) + 8);
      EXPECT_EQ(zarn::fragment_col(t, 4 * j + 3), c + 1);
    }
  std::set<int> offsets;
  for (int t = 0; t < 128; ++t)
    for (int j = 0; j < 8; ++j) offsets.insert(zarn::p_tile_offset(j, t));
  EXPECT_EQ(offsets.size(), 1024u);
  EXPECT_EQ(*offsets.rbegin() + 8, 8192);
}

// Every 16-byte chunk of a tile is copied by exactly one thread of warpgroup 1, to its swizzled
// slab address, from the row and columns the documented distribution gives that thread.
TEST(CopyDistribution, EveryChunkOnceToItsSwizzledAddress) {
  Tensor sQ = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutQ{});
  Tensor identity = make_identity_tensor(Shape<_64, Int<576>>{});
  std::vector<int> copies(64 * 576 * 2 / 16, 0);
  int mismatches = 0;
  for (int u = 0; u < 128; ++u) {
    auto thr = Traits::GmemTiledCopyQK{}.get_thread_slice(u);
    Tensor dst = thr.partition_D(sQ);
    Tensor src = thr.partition_S(identity);
    ASSERT_EQ(int(size<1>(dst)), 4);
    ASSERT_EQ(int(size<2>(dst)), 9);
    ASSERT_EQ(int(size<0>(dst)), 8);
    for (int mi = 0; mi < 4; ++mi)
      for (int k = 0; k < 9; ++k) {
        const int row = get<0>(src(0, mi, k)), col = get<1>(src(0, mi, k));
        mismatches += row != u / 8 + 16 * mi;
        mismatches += col != 8 * (u % 8) + 64 * k;
        const int base = static_cast<int>(reinterpret_cast<const char*>(&dst(0, mi, k)) - reinterpret_cast<const char*>(smem));
        mismatches += base != slab_byte_offset(row, col);
        for (int e = 0; e < 8; ++e) {
          const int at = static_cast<int>(reinterpret_cast<const char*>(&dst(e, mi, k)) - reinterpret_cast<const char*>(smem));
          mismatches += at != base + 2 * e;
          mismatches += get<1>(src(e, mi, k)) != col + e;
        }
        ++copies.at(base / 16);
      }
  }
  EXPECT_EQ(mismatches, 0);
  for (size_t chunk = 0; chunk < copies.size(); ++chunk) ASSERT_EQ(copies[chunk], 1) << "chunk " << chunk;
}

// The kernel's copies of key rows land at a per-thread base plus offsets fixed at compile time:
// the same addresses as the tiled copy's partition of either stage.
TEST(CopyDistribution, KeyCopiesLandAtTheThreadsBasePlusFixedOffsets) {
  Tensor sK = make_tensor(make_smem_ptr(smem), Traits::SmemLayoutK{});
  int mismatches = 0;
  for (int stage = 0; stage < 2; ++stage)
    for (int u = 0; u < 128; ++u) {
      auto thr = Traits::GmemTiledCopyQK{}.get_thread_slice(u);
      Tensor dst = thr.partition_D(sK(_, _, stage));
      Tensor src = thr.partition_S(make_identity_tensor(Shape<_64, Int<576>>{}));
      ASSERT_EQ(Traits::kKeyCopyRows, 4);
      ASSERT_EQ(Traits::kKeyCopyChunks, 9);
      for (int mi = 0; mi < 4; ++mi)
        for (int k = 0; k < 9; ++k) {
          const int at = static_cast<int>(reinterpret_cast<const char*>(&dst(0, mi, k)) - reinterpret_cast<const char*>(smem));
          mismatches += at != stage * Traits::kStageBytes + Traits::key_copy_offset(Traits::key_copy_base(u), mi, k);
          mismatches += get<0>(src(0, mi, k)) != Traits::key_copy_row(u, mi);
          mismatches += get<1>(src(0, mi, k)) != 8 * Traits::key_copy_chunk(u, k);
        }
    }
  EXPECT_EQ(mismatches, 0);
}

// An FP8 key tile: every 16-byte chunk of a cache row once, by four threads to a row, widened to
// where its first 8 columns go (CuTe's address of the 16-bit tile) and its other 8 at the
// neighbouring 16 bytes, every 16 bytes of the tile written once; and the 8 lanes of each quarter
// warp store to 8 different bank groups, for every chunk step.
TEST(CopyDistribution, Fp8ChunksWidenWhereTheirColumnsGo) {
  using Fp8Traits = zarn::Widened_fp8_traits<Element>;
  ASSERT_EQ(Fp8Traits::kKeyCopyRows, 2);
  ASSERT_EQ(Fp8Traits::kKeyCopyChunks, 9);
  Tensor sK = make_tensor(make_smem_ptr(smem), Fp8Traits::SmemLayoutK{});
  std::vector<int> widened(2 * 64 * 576 * 2 / 16, 0);
  int mismatches = 0, bank_conflicts = 0;
  for (int stage = 0; stage < 2; ++stage)
    for (int u = 0; u < 128; ++u)
      for (int i = 0; i < Fp8Traits::kKeyCopyRows; ++i)
        for (int k = 0; k < Fp8Traits::kKeyCopyChunks; ++k) {
          const int row = Fp8Traits::key_copy_row(u, i), col = 16 * Fp8Traits::key_copy_chunk(u, k);
          const int at = stage * Fp8Traits::kStageBytes + Fp8Traits::key_copy_offset(Fp8Traits::key_copy_base(u), i, k);
          mismatches += at != byte_offset(sK, row, col, stage);
          mismatches += (at ^ 16) != byte_offset(sK, row, col + 8, stage);
          ++widened.at(at / 16);
          ++widened.at((at ^ 16) / 16);
        }
  // A thread's chunks lie whole slabs (1024-byte multiples) from its base.
  for (int quarter = 0; quarter < 128; quarter += 8) {
    std::set<int> bank_groups;
    for (int lane = quarter; lane < quarter + 8; ++lane) bank_groups.insert((Fp8Traits::key_copy_base(lane) / 16) % 8);
    bank_conflicts += bank_groups.size() != 8;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(bank_conflicts, 0);
  for (size_t unit = 0; unit < widened.size(); ++unit) ASSERT_EQ(widened[unit], 1) << "16-byte unit " << unit;
}

// A per-thread pair of rows (r0, r0 + 8) found from the row: each of the four threads that hold a
// row gets it in its own pair, once.
TEST(FragmentOrder, ThreadRowPairsHoldTheirRows) {
  std::vector<int> seen(256, 0);
  for (int row = 0; row < 64; ++row)
    for (int j = 0; j < 4; ++j) {
      const int index = zarn::thread_row_pair_index(row, j);
      ASSERT_GE(index, 0);
      ASSERT_LT(index, 256);
      ++seen[index];
      EXPECT_EQ(zarn::fragment_row(index / 2, 2 * (index % 2)), row);
    }
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(AccumStaging, IsABijectionThatKeepsPairsAndQuadsTogether) {
  std::vector<int> seen(64 * 512, 0);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 512; ++c) {
      const int i = zarn::accum_staging_index(r, c, 512);
      ASSERT_GE(i, r * 512);
      ASSERT_LT(i, (r + 1) * 512);
      ++seen[i];
      if (c % 4 != 0) EXPECT_EQ(i, zarn::accum_staging_index(r, c - c % 4, 512) + c % 4);
    }
  for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace

// A page holds a power of two of tokens from 1 to 256; a token's row is found through the block
// table whatever the page size, and within a page rows follow the row stride.
TEST(Paging, PageSizesTheKernelTakes) {
  for (int size = 0; size <= 512; ++size) {
    const bool taken = size >= 1 && size <= 256 && (size & (size - 1)) == 0;
    EXPECT_EQ(zarn::page_size_log2(size) >= 0, taken) << size;
    if (taken) EXPECT_EQ(1 << zarn::page_size_log2(size), size);
  }
  EXPECT_EQ(zarn::page_size_log2(-64), -1);
}

// The kernel looks a token's page up as entry token >> log2(page size) of the block table, once per
// block where a page holds whole 64-token blocks.
TEST(Paging, TokenRowsThroughTheBlockTable) {
  const int block_table[] = {7, 2, 5, 0};
  const int64_t page_stride = 100000, row_stride = 576;
  const struct {
    int page_size, token, page, row;
  } cases[] = {{1, 0, 7, 0}, {1, 3, 0, 0}, {16, 15, 7, 15}, {16, 16, 2, 0}, {16, 63, 0, 15},
               {64, 64, 2, 0}, {64, 200, 0, 8}, {256, 255, 7, 255}, {256, 256, 2, 0}};
  for (const auto& c : cases) {
    const int log2 = zarn::page_size_log2(c.page_size);
    EXPECT_EQ(zarn::page_row_offset(block_table[c.token >> log2], c.token, log2, page_stride, row_stride),
              c.page * page_stride + c.row * row_stride)
        << "page size " << c.page_size << ", token " << c.token;
    if (log2 >= 6) EXPECT_EQ(c.token >> log2, (c.token & ~63) >> log2) << "the block's first token is in the same page";
  }
}
