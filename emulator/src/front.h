// The emulator's front end: one decoding step's planner and attention on the emulated device,
// through the module's own launchers, from host buffers. Used by the C++ tests and, through
// ctypes, by the Python package zarn_emulator.
#pragma once

#include <cstdint>

extern "C" {

struct zemu_attend_args {
  int element;  // q's Argument_dtype (argument_checks.h): kDtypeBFloat16 or kDtypeHalf
  int batch_size;
  int seqlen_q;    // folded rows per KV head (new tokens x query heads per KV head)
  int group_size;  // query heads per KV head
  int num_heads_k;
  int num_pages;
  int page_size;  // tokens per page
  int max_blocks_per_seq;
  int num_partitions;
  int is_causal;
  double softmax_scale;
  int fp8_cache;   // kv_cache in e4m3 with the scale below, else in q's dtype
  float kv_scale;
  const void* q;         // folded, [batch, seqlen_q, num_heads_k, 576] with the strides below (elements)
  int64_t q_elements;    // elements from q to the end of the last row
  int64_t q_strides[3];  // batch, row, head
  const void* kv_cache;  // [num_pages, page_size, num_heads_k, 576], contiguous, 2 or 1 bytes an element
  const int32_t* seqlens_k;
  const int32_t* block_table;  // [batch, max_blocks_per_seq], contiguous
  const int32_t* tile_scheduler_metadata;  // [num_partitions, 8]
  const int32_t* num_splits;               // [batch + 1]
  void* out;    // folded, [batch, seqlen_q, num_heads_k, 512], contiguous
  float* lse;   // [batch, num_heads_k, seqlen_q]
};

// Resets the emulated device: multiprocessors, host threads for blocks (0: all cores), checks.
void zemu_configure(int multiprocessors, int worker_threads, int checks);
// Partition count the planner uses for this head layout on the configured device.
int zemu_partitions(int num_heads_k, int64_t seqlen_q);
// Plans a step into metadata [zemu_partitions(), 8] and num_splits [batch + 1]; 0 on success.
int zemu_plan(const int32_t* seqlens_k, int batch_size, int num_heads_k, int64_t seqlen_q,
              int32_t* tile_scheduler_metadata, int32_t* num_splits);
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
