// The small-tile FP8 kernel's orders, checked against the MMA atoms' own partitions on the host:
// which cache bytes become which A operand values of S^T = K Q^T (and the query's permutation that
// matches them), which keys P's reduction index stands for, the value columns of O^T, and the P
// tile's byte layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "zarn_mla/fragment_order.h"
#include "zarn_mla/transposed_fragments.h"
#include "zarn_mla/zarn_fwd_mla_traits.h"

namespace {

using namespace cute;
using namespace zarn;
using Traits = Small_transposed_traits<cutlass::bfloat16_t>;

// Register j of a k-step's A fragment holds the pair of values 2j, 2j + 1 of the atom's partition.
// The kernel fills register i (first pair) and 2 + i (second pair) of k-step j from word j of key
// i's 16 bytes of the slab: bytes 4j, 4j + 1 and 4j + 2, 4j + 3.
TEST(TransposedFragments, KeyBytesMeetTheQueryColumnsTheyMultiply) {
  Tensor keys_by_column = make_identity_tensor(Shape<_64, _16>{});
  int mismatches = 0;
  for (int t = 0; t < 128; ++t) {
    Tensor a = Traits::TiledMma{}.get_thread_slice(t).partition_A(keys_by_column);
    ASSERT_EQ(size(a), 8);
    for (int slab = 0; slab < Traits::kSlabs; ++slab)
      for (int j = 0; j < 4; ++j)
        for (int e = 0; e < 8; ++e) {
          const int key = get<0>(a(e)), logical = 64 * slab + 16 * j + get<1>(a(e));
          // The register the kernel writes: i = key half, pair = first or second.
          const int reg = e / 2, i = reg % 2, pair = reg / 2;
          mismatches += key != fragment_row(t, 2 * i);
          const int cache_column = key_chunk_column(t, slab) + 4 * j + 2 * pair + e % 2;
          // The query's column the products read at that logical position.
          const int query_column = 64 * slab + 2 * query_pair_source((logical % 64) / 2) + logical % 2;
          mismatches += cache_column != query_column;
        }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TransposedFragments, QueryPermutationIsOneWithinEachSlab) {
  std::vector<int> sources(32);
  for (int p = 0; p < 32; ++p) sources[p] = query_pair_source(p);
  std::vector<int> sorted = sources;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> identity(32);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(sources, identity);
}

// A thread stores its two keys' probabilities of a query row as the word at reduction index
// 16 w + 2 r: the index pair must stand for exactly those keys, and every key once.
TEST(TransposedFragments, ProbabilityPairsAreTheThreadsTwoKeys) {
  int mismatches = 0;
  for (int t = 0; t < 128; ++t) {
    const int index = 16 * (t / 32) + 2 * ((t % 32) / 4);
    mismatches += probability_key(index) != fragment_row(t, 0);
    mismatches += probability_key(index + 1) != fragment_row(t, 2);
  }
  EXPECT_EQ(mismatches, 0);
  std::set<int> keys;
  for (int index = 0; index < 64; ++index) keys.insert(probability_key(index));
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_EQ(*keys.rbegin(), 63);
}

// The value product's A operand: value e of M-tile `tile` and k-step s is V[key][column] with the
// column from value_column and the key the P tile's reduction index stands for; each (column,
// key) once in a warpgroup, and a thread's columns one contiguous, aligned run.
TEST(TransposedFragments, ValueOperandCoversEveryColumnAndKeyOnce) {
  Tensor rows_by_index = make_identity_tensor(Shape<_64, _16>{});
  std::vector<int> seen(Traits::kVDim * 64, 0);
  for (int t = 0; t < 128; ++t) {
    Tensor a = Traits::TiledMma{}.get_thread_slice(t).partition_A(rows_by_index);
    std::set<int> columns;
    for (int tile = 0; tile < Traits::kValueTiles; ++tile)
      for (int s = 0; s < Traits::kValueSteps; ++s)
        for (int e = 0; e < 8; ++e) {
          const int row = get<0>(a(e)), index = 16 * s + get<1>(a(e));
          // The kernel puts value column value_column(t, tile, i) at the thread's row i.
          const int i = (e / 2) % 2;
          ASSERT_EQ(row, fragment_row(t, 2 * i));
          const int column = value_column(t, tile, i);
          columns.insert(column);
          ++seen[column * 64 + probability_key(index)];
        }
    ASSERT_EQ(columns.size(), 16u);
    EXPECT_EQ(*columns.begin() % 16, 0);
    EXPECT_EQ(*columns.rbegin() - *columns.begin(), 15);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
}

// The tiles of 16 and of 32 query rows: the orders that depend on the products' N.
template <typename Tile_traits>
class TransposedTileFragments : public ::testing::Test {};
using Tile_traits = ::testing::Types<Small_transposed_traits<cutlass::bfloat16_t>, Wide_transposed_traits<cutlass::half_t>>;
TYPED_TEST_SUITE(TransposedTileFragments, Tile_traits);

// The P tile as the value product's B operand reads it, and where a warpgroup writes it.
TYPED_TEST(TransposedTileFragments, ProbabilityOffsetIsTheSwizzledTile) {
  constexpr int kTileRows = TypeParam::kQueryRows;
  alignas(1024) static typename TypeParam::Element tile[kTileRows * 64];
  Tensor p = make_tensor(make_smem_ptr(tile), typename TypeParam::SmemLayoutP{});
  int mismatches = 0;
  for (int q = 0; q < kTileRows; ++q)
    for (int index = 0; index < 64; ++index)
      mismatches += static_cast<int>(reinterpret_cast<const char*>(&p(q, index)) - reinterpret_cast<const char*>(tile)) !=
                    probability_offset(q, index);
  EXPECT_EQ(mismatches, 0);
}

// Where the query's preparation finds a row's 16-byte chunks: the query tile's own layout.
TYPED_TEST(TransposedTileFragments, QueryChunkOffsetIsTheSwizzledTile) {
  constexpr int kTileRows = TypeParam::kQueryRows;
  alignas(1024) static typename TypeParam::Element tile[kTileRows * TypeParam::kQKDim];
  Tensor q = make_tensor(make_smem_ptr(tile), typename TypeParam::SmemLayoutQ{});
  int mismatches = 0;
  for (int row = 0; row < kTileRows; ++row)
    for (int slab = 0; slab < TypeParam::kSlabs; ++slab)
      for (int k = 0; k < 8; ++k)
        mismatches += static_cast<int>(reinterpret_cast<const char*>(&q(row, 64 * slab + 8 * k)) -
                                       reinterpret_cast<const char*>(tile)) != swizzled_slab_offset(kTileRows, row, 64 * slab + 8 * k);
  EXPECT_EQ(mismatches, 0);
}

// A warp's P words of one query row slot: 32 different banks.
TYPED_TEST(TransposedTileFragments, ProbabilityStoresOfAWarpFallInDifferentBanks) {
  for (int slot = 0; slot < TypeParam::kQuerySlots; ++slot) {
    std::set<int> banks;
    for (int lane = 0; lane < 32; ++lane)
      banks.insert((probability_offset(slot_query_row(lane, slot), 2 * (lane / 4)) / 4) % 32);
    EXPECT_EQ(banks.size(), 32u) << slot;
  }
}

// Accumulator value v of thread t, as the MMA atom places it, is key (or value column)
// fragment_row(t, v) of query row slot_query_row(t, query_slot(v)); every query row is some
// thread's slot.
TYPED_TEST(TransposedTileFragments, QuerySlotsAreTheAccumulatorColumns) {
  constexpr int kTileRows = TypeParam::kQueryRows;
  Tensor coords = make_identity_tensor(Shape<_64, Int<kTileRows>>{});
  int mismatches = 0;
  std::set<int> rows;
  for (int t = 0; t < 128; ++t) {
    Tensor acc = typename TypeParam::TiledMma{}.get_thread_slice(t).partition_C(coords);
    ASSERT_EQ(size(acc), TypeParam::kTileValues);
    for (int v = 0; v < TypeParam::kTileValues; ++v) {
      mismatches += get<0>(acc(v)) != fragment_row(t, v) || get<1>(acc(v)) != slot_query_row(t, query_slot(v));
      mismatches += query_slot(v) >= TypeParam::kQuerySlots;
      rows.insert(slot_query_row(t, query_slot(v)));
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kTileRows));
}

}  // namespace
