// The emulator's front end: one decoding step's planner and attention on the emulated device,
// through the module's own launchers, from host buffers. Used by the C++ tests and, through
// ctypes, by the Python package zarn_emulator.
#pragma once

#include <cstdint>

extern "C" {

// zemu_attend_args.fp8_cache: the cache's format.
enum zemu_cache_format { ZEMU_CACHE_OF_QUERY_DTYPE = 0, ZEMU_CACHE_E4M3 = 1, ZEMU_CACHE_PACKED_ROWS = 2 };

struct zemu_attend_args {
  int element;  // q's Argument_dtype (argument_checks.h): kDtypeBFloat16 or kDtypeHalf
  int batch_size;
  int seqlen_q;    // most query rows a request has per KV head (its new tokens x query heads per KV head)
  int group_size;  // query heads per KV head
  int num_heads_k;
  int num_pages;
  int page_size;  // tokens per page
  int max_blocks_per_seq;
  int num_partitions;
  int is_causal;
  double softmax_scale;
  int fp8_cache;   // zemu_cache_format: in q's dtype, in e4m3 with the scale below, or packed FP8 rows (packed_row.h)
  float kv_scale;
  // q: [batch, seqlen_q / group_size, heads_q, *] or flat [num_tokens, heads_q, *], with the
  // strides below (elements): request (0 for flat tokens), token, head; 576 channels, or 512 with
  // the other 64 in q_pe (null: none).
  const void* q;
  int64_t q_elements;    // elements from q to the end of the last row
  int64_t q_strides[3];
  const void* q_pe;
  int64_t q_pe_elements;
  int64_t q_pe_strides[3];
  const int32_t* cu_seqlens_q;  // [batch + 1] for flat tokens, else null
  int num_tokens;               // q's tokens: flat, or per request
  const void* kv_cache;  // [num_pages, page_size, num_heads_k, 576 (656 bytes packed)], contiguous, 2 or 1 bytes an element
  const int32_t* seqlens_k;
  const int32_t* block_table;  // [batch, max_blocks_per_seq], contiguous
  const int32_t* tile_scheduler_metadata;  // [num_partitions, 8]
  const int32_t* num_splits;               // [batch + 1]
  void* out;    // [batch, tokens, heads_q, 512] or flat [num_tokens, heads_q, 512], contiguous
  float* lse;   // [batch, heads_q, tokens] or flat [num_tokens, heads_q], contiguous
  // A sparse call: batch_size query tokens of one token each (num_tokens 1), block_table their
  // indices [batch, max_blocks_per_seq] of cache slots, seqlens_k null; out [batch, heads_q, 512]
  // and lse [batch, heads_q].
  int sparse;
};

// Resets the emulated device: multiprocessors, host threads for blocks (0: all cores), checks.
void zemu_configure(int multiprocessors, int worker_threads, int checks);
// Partition count the planner uses on the configured device for KV heads whose requests have
// `rows` query rows.
int zemu_partitions(int num_heads_k, int64_t rows);
// Plans a step into metadata [rows, 8] and num_splits [batch + 1]; 0 on success. query_lens:
// per-request query lengths (null: every request has max_query_len tokens), whose schedule has the
// sections of schedule_sections.
int zemu_plan(const int32_t* seqlens_k, const int32_t* query_lens, int batch_size, int num_heads_k, int group_size,
              int max_query_len, int32_t* tile_scheduler_metadata, int32_t* num_splits);
// Plans a sparse step of num_tokens query tokens of topk slots each into metadata
// [zemu_partitions(1, num_heads_q), 8] and num_splits [num_tokens + 1]; 0 on success.
int zemu_plan_sparse(int num_tokens, int topk, int num_heads_q, int32_t* tile_scheduler_metadata, int32_t* num_splits);
// Runs one layer's attention; 0 on success, else the CUDA error code the device reported.
int zemu_attend(const zemu_attend_args* args);
// The reports of the launches since the last zemu_configure, as text, and the number of errors.
const char* zemu_report(void);
int zemu_error_count(void);
// The launches since the last zemu_configure: kernel name, seconds, and the named counters
// "instructions", "multiply_adds", "barrier_waits", "shared_requests", "shared_extra_wavefronts".
int zemu_launch_count(void);
const char* zemu_launch_kernel(int launch);
double zemu_launch_seconds(int launch);
unsigned zemu_launch_grid(int launch, int axis);  // axis 0, 1, 2: x, y, z (0 for any other)
uint64_t zemu_launch_counter(int launch, const char* name);  // also "read <allocation>", "unique read <allocation>"
}
