// The FP8 kernel's products run transposed, S^T = K Q^T and O^T = V^T P^T: the cache's e4m3 bytes
// become the register A operands in one conversion, with no widened copy in shared memory, and the
// query rows are the products' N. Which keys, query rows and value columns a thread of a warpgroup
// holds, and the orders that make its loads contiguous. Host and device code.
//
// In both accumulators (fragment_row / fragment_col of thread t, value v) the rows are keys or
// value columns and the columns query rows: a thread holds the same query rows in both.
#pragma once

#include "zarn_check.h"

namespace zarn {

// Cache bytes of a key row in a 64-column slab that thread t loads (16 from this column on): word
// j of them, four columns, is its A fragment of k-step 4 slab + j for that key, the first two
// columns in the fragment's first pair, the other two in its second.
ZARN_HOST_DEVICE constexpr int key_chunk_column(int t, int slab) { return 64 * slab + 16 * (t % 4); }

// The query's columns permuted within each slab to match: pair p (columns 2p, 2p + 1) of a slab as
// the products read it holds the query's pair query_pair_source(p) of the slab. A k-step j's pair
// h c (h: the fragment's first or second pair, c: the thread's quarter lane) is p = 8 j + 4 h + c.
ZARN_HOST_DEVICE constexpr int query_pair_source(int p) { return 8 * (p % 4) + 2 * (p / 8) + (p / 4) % 2; }

// P^T's reduction index (0..63, 16 to a k-step) and the block's key it stands for: index pairs
// (2p, 2p + 1) hold keys r and r + 8 of k-step s's 16 keys (p = 8 s + r), the two keys a thread
// holds in S^T, so that a thread stores its two probabilities of a query row as one word.
ZARN_HOST_DEVICE constexpr int probability_key(int index) { return 16 * (index / 16) + (index % 16) / 2 + 8 * (index % 2); }

// Byte offset of (query row q, reduction index) in a P tile: 64 rows of 64 16-bit elements, the
// 16-byte chunks of a row XORed with the row modulo 8 (the products' 128-byte swizzle).
ZARN_HOST_DEVICE constexpr int probability_offset(int q, int index) {
  return 128 * q + 16 * ((index / 8) ^ (q % 8)) + 2 * (index % 8);
}

// O^T (all 512 value columns in one warpgroup's eight M-tiles): row 16 w + r + 8 i of M-tile
// `tile` of thread t (warp w, lane 4 r + c) is this value column; a thread's 16 columns are
// contiguous.
ZARN_HOST_DEVICE constexpr int value_column(int t, int tile, int i) {
  return 128 * (t / 32) + 16 * ((t % 32) / 4) + 2 * tile + i;
}

// Which of a thread's query rows (its slots, a quarter of the tile's) accumulator value v belongs to, and
// that slot's row.
ZARN_HOST_DEVICE constexpr int query_slot(int v) { return 2 * (v / 4) + v % 2; }
ZARN_HOST_DEVICE constexpr int slot_query_row(int t, int slot) { return 8 * (slot / 2) + 2 * (t % 4) + slot % 2; }

}  // namespace zarn
