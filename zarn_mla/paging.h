// Where the cache row of a token lies: the block table maps page i of a sequence to a page of the
// cache, and a page holds a power of two of tokens. Host and device code.
#pragma once

#include <cstdint>

#include "zarn_check.h"

namespace zarn {

constexpr int kLargestPageSize = 256;

// log2 of a page size the kernel takes (a power of two from 1 to 256), else -1.
ZARN_HOST_DEVICE constexpr int page_size_log2(int page_size) {
  for (int log2 = 0; (1 << log2) <= kLargestPageSize; ++log2)
    if (page_size == (1 << log2)) return log2;
  return -1;
}

// Element offset in the cache of token `token`'s row, which lies in page `page`.
ZARN_HOST_DEVICE constexpr int64_t page_row_offset(int page, int token, int page_log2, int64_t page_stride,
                                                   int64_t row_stride) {
  return page * page_stride + (token & ((1 << page_log2) - 1)) * row_stride;
}

}  // namespace zarn
