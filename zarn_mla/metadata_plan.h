// The planner's arithmetic, compiled for host and device alike: the kernel runs these functions
// and the host tests run the very same source.
#pragma once

#include <cstdint>

#include <vector_types.h>

#include "query_rows.h"
#include "zarn_check.h"
#include "zarn_mla_params.h"

namespace zarn {

// A partition's row of the schedule: its first and last sequence, the token it starts at in the
// first and ends before in the last, and the first's split slot. The planner stores it, the
// attention kernel loads it.
struct Metadata_row {
  int start_idx;
  int start_token;
  int last_idx;
  int end_token;
  int start_split_idx;
};

// Row r of the table: its first four words as one vector, then the split slot.
ZARN_HOST_DEVICE inline void store_metadata_row(int* table, int r, const Metadata_row& row) {
  int* const words = table + r * TileSchedulerMetaDataSize;
  *reinterpret_cast<int4*>(words) = int4{row.start_idx, row.start_token, row.last_idx, row.end_token};
  words[kStartSplitIdxWord] = row.start_split_idx;
}

ZARN_HOST_DEVICE inline Metadata_row load_metadata_row(const int* table, int r) {
  const int* const words = table + r * TileSchedulerMetaDataSize;
  const int4 first = *reinterpret_cast<const int4*>(words);
  return {first.x, first.y, first.z, first.w, words[kStartSplitIdxWord]};
}

// A functional plan's rows carry a fingerprint of what was planned in their reserved words: the
// lengths of the row's sequences, the head layout, and a mark that says the words hold one. The
// attention of a functional call compares them with its own, so that a schedule planned for other
// lengths or heads is caught on the device, without the host reading it.
enum Fingerprint_word : int { kLengthsWord = 5, kLayoutWord = 6, kMarkWord = 7 };
constexpr int kFingerprintMark = 0x7a726e31;
constexpr uint32_t kFingerprintBasis = 2166136261u;

ZARN_HOST_DEVICE inline int mix_word(uint32_t hash, int value) {
  return static_cast<int>((hash ^ static_cast<uint32_t>(value)) * 16777619u);
}

// Every sequence of the same length: a sparse call's query tokens, each of which attends to at most
// `length` (its top-k) cache slots. Indexed as a lengths array is.
struct Fixed_lengths {
  int length;
  ZARN_HOST_DEVICE int operator[](int) const { return length; }
};

// The lengths of sequences [first, last] (none where last < first), with each one's query length
// where the lengths are per request: query_lens[i] as planned, or cu_seqlens_q's differences as
// called (both null: equal query lengths, which the head layout holds). `seqlens`: an int array
// or Fixed_lengths.
template <typename Lengths>
ZARN_HOST_DEVICE inline int lengths_fingerprint(const Lengths& seqlens, const int* query_lens, const int* cu_seqlens_q,
                                                int first, int last) {
  int hash = static_cast<int>(kFingerprintBasis);
  for (int i = first; i <= last; ++i) {
    hash = mix_word(static_cast<uint32_t>(hash), seqlens[i]);
    if (query_lens != nullptr) hash = mix_word(static_cast<uint32_t>(hash), query_lens[i]);
    if (cu_seqlens_q != nullptr) hash = mix_word(static_cast<uint32_t>(hash), cu_seqlens_q[i + 1] - cu_seqlens_q[i]);
  }
  return hash;
}

// Query rows per KV head (the most a request has), KV heads, and whether query lengths are per
// request; never 0.
ZARN_HOST_DEVICE inline int head_layout_word(int rows_per_kv_head, int kv_heads, bool per_request_lengths = false) {
  const int word = mix_word(static_cast<uint32_t>(mix_word(kFingerprintBasis, rows_per_kv_head)), kv_heads);
  return (per_request_lengths ? mix_word(static_cast<uint32_t>(word), 1) : word) | 1;
}

// The head layout of a sparse schedule (one KV head, one query token a sequence), which no dense
// call's layout equals.
ZARN_HOST_DEVICE inline int sparse_layout_word(int num_heads_q) {
  return mix_word(static_cast<uint32_t>(head_layout_word(num_heads_q, 1)), 2) | 1;
}

// A partition with no sequence to process.
ZARN_HOST_DEVICE inline bool partition_is_empty(const Metadata_row& row, int batch_size) {
  return row.start_idx >= batch_size || row.start_idx > row.last_idx;
}

// Where the walk stands after the last partition; all three are 0 / batch_size when every block
// of every sequence has been handed out.
struct Walk_state {
  int now_idx;
  int now_block;
  int now_n_split_idx;
};

ZARN_HOST_DEVICE inline int kv_block_count(int seqlen, int kv_block_size) {
  return (seqlen + kv_block_size - 1) / kv_block_size;
}

ZARN_HOST_DEVICE inline int partition_budget(int total_cost, int num_partitions, int split_overhead_blocks) {
  return (total_cost + num_partitions - 1) / num_partitions + split_overhead_blocks;
}

// Every sequence is part of the walk (a schedule of one section).
struct Every_sequence {
  ZARN_HOST_DEVICE bool operator()(int) const { return true; }
};

// Cuts the batch, in sequence order, into num_partitions runs of at most partition_budget blocks,
// charging split_overhead_blocks for every piece. Only the sequences for which in_walk(i) holds
// cost anything (a section's; the others are passed at no cost, one empty piece each).
// seqlens_k[i] (an int array or Fixed_lengths) is the length of sequence i, read once, a sequence
// ahead of its use; write_row(r, row) receives every row; num_splits[0 .. batch_size] receives the
// prefix of pieces per sequence.
template <typename Lengths, typename Write_row, typename In_walk = Every_sequence>
ZARN_HOST_DEVICE Walk_state plan_partitions(const Lengths& seqlens_k, int batch_size, int kv_block_size,
                                            int split_overhead_blocks, int num_partitions, int total_cost,
                                            int* num_splits, Write_row&& write_row, const In_walk& in_walk = {}) {
  const int budget = partition_budget(total_cost, num_partitions, split_overhead_blocks);
  num_splits[0] = 0;
  int now_idx = 0, now_block = 0, now_n_split_idx = 0, slot_count = 0;
  int now_seqlen = batch_size > 0 ? seqlens_k[0] : 0;
  bool now_in_walk = batch_size > 0 ? in_walk(0) : true;
  int finished_seqlen = 0;  // of sequence now_idx - 1: the end of a partition that finishes it
  for (int r = 0; r < num_partitions; ++r) {
    const int begin_idx = now_idx, begin_block = now_block, begin_n_split_idx = now_n_split_idx;
    int budget_left = budget;
    while (now_idx < batch_size) {
      const int finish_cost =
          now_in_walk ? kv_block_count(now_seqlen, kv_block_size) + split_overhead_blocks - now_block : 0;
      if (budget_left >= finish_cost) {
        finished_seqlen = now_seqlen;
        ++now_idx;
        now_seqlen = now_idx < batch_size ? seqlens_k[now_idx] : 0;
        now_in_walk = now_idx < batch_size ? in_walk(now_idx) : true;
        slot_count += now_n_split_idx + 1;
        num_splits[now_idx] = slot_count;
        budget_left -= finish_cost;
        now_block = 0;
        now_n_split_idx = 0;
      } else {
        if (budget_left - split_overhead_blocks > 0) {
          now_block += budget_left - split_overhead_blocks;
          ++now_n_split_idx;
        }
        break;
      }
    }
    Metadata_row row;
    row.start_idx = begin_idx;
    row.start_token = begin_block * kv_block_size;
    row.last_idx = now_block > 0 ? now_idx : now_idx - 1;
    row.end_token = now_block > 0 ? now_block * kv_block_size : finished_seqlen;
    row.start_split_idx = begin_n_split_idx;
    write_row(r, row);
  }
  return Walk_state{now_idx, now_block, now_n_split_idx};
}

}  // namespace zarn
