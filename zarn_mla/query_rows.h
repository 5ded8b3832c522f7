// Where a request's query rows are, compiled for host and device alike. The query heads that share
// a KV head are that head's rows: row r of a request is its query token r / group and query head
// kv_head x group + r % group. A request's tokens are its own q_seq_len ones, or with flat tokens
// the range cu_seqlens_q gives it; its output and log-sum-exp rows are addressed alike.
#pragma once

#include <cstdint>

#include <cutlass/fast_math.h>

#include "zarn_check.h"
#include "zarn_mla_params.h"

namespace zarn {

// The tokens of one request: the first, counted in the token dimension of q, and how many rows
// (tokens x group) it has.
struct Request_rows {
  int first_token;
  int rows;
};

// Request `batch`'s rows. With flat tokens a range that leaves [0, num_tokens] is cut to it (the
// call's fingerprint, from the uncut lengths, marks such a call stale), and rows are bounded by
// the seqlen_q rows the scratch buffers hold.
ZARN_HOST_DEVICE inline Request_rows request_rows(const int* cu_seqlens_q, int num_tokens, int batch, int seqlen_q,
                                                  int group_size) {
  if (cu_seqlens_q == nullptr) return {0, seqlen_q};
  const int begin = cu_seqlens_q[batch], end = cu_seqlens_q[batch + 1];
  const int first = begin < 0 ? 0 : begin > num_tokens ? num_tokens : begin;
  const int last = end < first ? first : end > num_tokens ? num_tokens : end;
  const int64_t rows = int64_t(last - first) * group_size;
  return {first, rows < seqlen_q ? static_cast<int>(rows) : seqlen_q};
}

// Elements from a tensor's start to token `token` (of request `batch`) and query head `head`.
ZARN_HOST_DEVICE inline int64_t token_head_offset(int64_t batch_stride, int64_t token_stride, int64_t head_stride,
                                                  int batch, int token, int head) {
  return batch * batch_stride + token * token_stride + head * head_stride;
}

// The query token and query head of row `row` of KV head kv_head of a request whose first token is
// first_token; `group` divides by the query heads per KV head.
struct Token_head {
  int token;
  int head;
};

ZARN_HOST_DEVICE inline Token_head row_token_head(int first_token, int kv_head, int row, const cutlass::FastDivmod& group) {
  int position, member;
  group(position, member, row);
  return {first_token + position, kv_head * group.divisor + member};
}

// Query tiles of 64 rows of `rows` rows: the thread blocks of the attention grid per partition and
// KV head that take them at once. Counted on the low 32 bits, the width the partition formula
// works in.
ZARN_HOST_DEVICE inline int query_tiles(int64_t rows) {
  return (static_cast<int>(rows) + kQueryTileRows - 1) / kQueryTileRows;
}

// With per-request query lengths a schedule has two sections: one for the light requests, whose
// query tiles the thread blocks of one token's rows take at once, and, where the longest query
// has more tiles than that, one for the heavy requests, with thread blocks for all the tiles of
// the longest query.
ZARN_HOST_DEVICE inline bool is_heavy_request(int64_t rows, int group_size) {
  return query_tiles(rows) > query_tiles(group_size);
}

}  // namespace zarn
