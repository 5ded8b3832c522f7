// Which rows and columns a thread of a warpgroup holds in the accumulators of the 64 x N
// warpgroup MMAs, and where the hand-off and staging regions keep them. Host and device code.
#pragma once

#include "zarn_check.h"

namespace zarn {

// Accumulator value v of thread t (0..127): values come in pairs of adjacent columns, then the
// row 8 further down, then the next group of 8 columns.
ZARN_HOST_DEVICE constexpr int fragment_row(int t, int v) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((v / 2) % 2); }
ZARN_HOST_DEVICE constexpr int fragment_col(int t, int v) { return 8 * (v / 4) + 2 * (t % 4) + v % 2; }
// Which of the thread's two rows (r0 or r0 + 8) value v belongs to.
ZARN_HOST_DEVICE constexpr int fragment_row_half(int v) { return (v / 2) % 2; }

// Index 2 t + h of thread t's row r0 (h = 0) or r0 + 8 (h = 1) in a per-thread pair of rows: of
// row `row`, as the j-th (0..3) of the four threads that hold it.
ZARN_HOST_DEVICE constexpr int thread_row_pair_index(int row, int j) {
  return 2 * (32 * (row / 16) + 4 * (row % 8) + j) + (row % 16) / 8;
}

// Byte offset in the P hand-off region of column group j of thread t: four elements, the
// thread's pairs of rows r0 and r0 + 8.
ZARN_HOST_DEVICE constexpr int p_tile_offset(int j, int t) { return 1024 * j + 8 * t; }

// Byte offset of (row, col) in a tile of `rows` rows of 16-bit elements as the products read it:
// 64-column slabs one after the other, 128 bytes a row, the 16-byte chunks of a row XORed with the
// row modulo 8 (the 128-byte swizzle).
ZARN_HOST_DEVICE constexpr int swizzled_slab_offset(int rows, int row, int col) {
  return 128 * (rows * (col / 64) + row) + 16 * (((col % 64) / 8) ^ (row % 8));
}

// Float index in the split-path staging tile (64 x 512, row-major): 8-column groups are XORed
// with the row so that the eight rows a warp stores at once fall into different banks. 16-byte
// groups of 4 columns and pairs of columns stay contiguous.
ZARN_HOST_DEVICE constexpr int accum_staging_index(int row, int col, int row_length) {
  return row * row_length + (col ^ (8 * (row % 8)));
}

}  // namespace zarn
