/*
 * Puts a C interface on the emulated device, so that a host caller can plan schedules, run the
 * attention kernels and read back what the launches did. The planning and attention calls share
 * one path: inputs are copied into named device allocations, the module's launcher is called, the
 * device is synchronised, and results are copied back once the status is 0; on any other status
 * the caller's result arrays stay untouched. All calls work on the one device that zemu::device()
 * returns. zemu_configure comes first, because it clears the launch history that the report and
 * counter functions read and sets the multiprocessor count that the schedules depend on.
 */
#include "front.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "emulator.h"
#include "zarn_mla/argument_checks.h"
#include "zarn_mla/attention_params.h"
#include "zarn_mla/metadata_plan.h"
#include "zarn_mla/packed_row.h"

// The launchers are instantiated in the module's own units; calling them needs only the element
// types' names, not their definitions, so the emulator stays free of CUTLASS.
namespace cutlass {
struct bfloat16_t;
struct half_t;
}  // namespace cutlass

namespace {

// Device copies of host buffers, released when the step is done.
struct Device_buffers {
  // Released by the destructor on every way out of a call, early error returns included, so
  // results have to be copied to the host before the function returns.
  std::vector<void*> owned;
  ~Device_buffers() {
    for (void* p : owned) zemu::release(p);
  }
  // A null host makes an output or scratch buffer: its bytes are not marked as written, which lets
  // the emulator notice device code that reads them before writing them. With a non-null host,
  // that many bytes must be readable there. The name is the one under which the launch counters
  // list the buffer's traffic.
  void* copy_in(const void* host, uint64_t bytes, const char* name) {
    void* p = zemu::allocate(bytes, name);
    if (host) {
      std::memcpy(p, host, bytes);
      zemu::mark_defined(p, bytes);
    }
    owned.push_back(p);
    return p;
  }
};

// Waits for the step's work as a caller of the real device would: a launch that failed while
// running is reported here.
int device_status() {
  // The synchronisation comes first because a fault raised while a kernel ran becomes visible
  // there. If it succeeds, the last error still tells of a runtime call that failed earlier;
  // peeking does not clear that error.
  const cudaError_t e = cudaDeviceSynchronize();
  return static_cast<int>(e != cudaSuccess ? e : cudaPeekAtLastError());
}

}  // namespace

ZARN_ARGUMENT_CHECK_EXPORTS(zemu)

extern "C" {

// The reset drops earlier launches and errors, so reports must be read before this call. The two
// settings are written after it and thus hold whatever the reset does to the configuration. A
// worker_threads of 0 means the cores this process may use.
void zemu_configure(int multiprocessors, int worker_threads, int checks) {
  zemu::reset_device(multiprocessors);
  zemu::device().config.worker_threads = worker_threads;
  zemu::device().config.checks = checks != 0;
}

int zemu_partitions(int num_heads_k, int64_t rows) {
  return planner_partitions(zemu::device().config.multiprocessors, num_heads_k, rows);
}

// The caller provides room for one metadata row per partition of the schedule and for batch_size +
// 1 split entries. A null query_lens means no padded queries, and that choice goes into both the
// section layout and the layout word.
int zemu_plan(const int32_t* seqlens_k, const int32_t* query_lens, int batch_size, int num_heads_k, int group_size,
              int max_query_len, int32_t* tile_scheduler_metadata, int32_t* num_splits) {
  const int64_t rows = int64_t(max_query_len) * group_size;
  const Schedule_sections sections = schedule_sections(zemu::device().config.multiprocessors, num_heads_k, group_size,
                                                       max_query_len, query_lens != nullptr);
  const int partitions = sections.rows();
  Device_buffers buffers;
  Mla_metadata_params params = planner_params(
      static_cast<int*>(buffers.copy_in(seqlens_k, 4ull * batch_size, "seqlens_k")),
      static_cast<int*>(buffers.copy_in(nullptr, 4ull * partitions * TileSchedulerMetaDataSize, "tile_scheduler_metadata")),
      static_cast<int*>(buffers.copy_in(nullptr, 4ull * (batch_size + 1), "num_splits")), batch_size, sections.light,
      zarn::head_layout_word(static_cast<int>(rows), num_heads_k, query_lens != nullptr),
      query_lens ? static_cast<const int*>(buffers.copy_in(query_lens, 4ull * batch_size, "query_lens")) : nullptr,
      group_size, max_query_len, sections.heavy);
  get_mla_metadata_func(params, nullptr);
  if (const int status = device_status()) return status;
  // Global memory of the emulated device lies at host addresses, so a plain memcpy reads the
  // results.
  std::memcpy(tile_scheduler_metadata, params.tile_scheduler_metadata_ptr, 4ull * partitions * TileSchedulerMetaDataSize);
  std::memcpy(num_splits, params.num_splits_ptr, 4ull * (batch_size + 1));
  return 0;
}

int zemu_plan_sparse(int num_tokens, int topk, int num_heads_q, int32_t* tile_scheduler_metadata, int32_t* num_splits) {
  // Each token is planned like a batch entry of its own, with one key head and num_heads_q rows;
  // hence num_tokens + 1 split entries below.
  const int partitions = planner_partitions(zemu::device().config.multiprocessors, 1, num_heads_q);
  Device_buffers buffers;
  Mla_metadata_params params = sparse_planner_params(
      static_cast<int*>(buffers.copy_in(nullptr, 4ull * partitions * TileSchedulerMetaDataSize, "tile_scheduler_metadata")),
      static_cast<int*>(buffers.copy_in(nullptr, 4ull * (num_tokens + 1), "num_splits")), num_tokens, topk, partitions, num_heads_q);
  get_mla_metadata_func(params, nullptr);
  if (const int status = device_status()) return status;
  std::memcpy(tile_scheduler_metadata, params.tile_scheduler_metadata_ptr, 4ull * partitions * TileSchedulerMetaDataSize);
  std::memcpy(num_splits, params.num_splits_ptr, 4ull * (num_tokens + 1));
  return 0;
}

int zemu_attend(const zemu_attend_args* a) {
  constexpr int kElementBytes = 2;
  Device_buffers buffers;
  // With cu_seqlens_q, num_tokens is the total over all requests; without it, it is the count per
  // request. A batch of 2 with num_tokens 3 therefore holds 3 tokens in the first case and 6 in
  // the second.
  const bool flat = a->cu_seqlens_q != nullptr;
  const int heads_q = a->num_heads_k * a->group_size;
  // Query tokens the results hold: q's, or every request's.
  const uint64_t tokens = flat ? uint64_t(a->num_tokens) : uint64_t(a->batch_size) * a->num_tokens;
  const uint64_t result_rows = tokens * heads_q;
  // The accumulators hold one slot per request plus one per partition, each of num_heads_k x
  // seqlen_q rows: 4 requests and 132 partitions give 136 slots.
  const uint64_t slots = static_cast<uint64_t>(a->batch_size) + a->num_partitions;
  const bool packed = a->fp8_cache == ZEMU_CACHE_PACKED_ROWS;
  const int64_t k_row = static_cast<int64_t>(a->num_heads_k) * (packed ? zarn::kPackedRowBytes : kHeadSizeQK);
  // Strides run from page to token to head and count elements, not bytes; cache_bytes scales the
  // allocation below. A packed row is counted in one-byte elements, so its stride is its byte
  // size.
  const Row_strides kv_strides{a->page_size * k_row, k_row, packed ? zarn::kPackedRowBytes : kHeadSizeQK};
  const int64_t o_token = static_cast<int64_t>(heads_q) * kHeadSizeV;
  const Row_strides out_strides{flat ? 0 : a->num_tokens * o_token, o_token, kHeadSizeV};
  // The two forms lay out lse differently: flat tokens keep a token's heads adjacent, while
  // batched results keep a head's tokens adjacent. With 128 query heads and 2 tokens per request,
  // token 1 of head 3 is element 1 x 128 + 3 = 131 when flat and 1 + 3 x 2 = 7 within its request
  // when batched.
  const Row_strides lse_strides =
      flat ? Row_strides{0, heads_q, 1} : Row_strides{int64_t(heads_q) * a->num_tokens, 1, a->num_tokens};
  const int cache_bytes = a->fp8_cache ? 1 : kElementBytes;
  void* kv = buffers.copy_in(a->kv_cache, static_cast<uint64_t>(a->num_pages) * a->page_size * k_row * cache_bytes,
                             "kv_cache");
  void* q = buffers.copy_in(a->q, static_cast<uint64_t>(a->q_elements) * kElementBytes, "q");
  // The rope channels: the pair's second tensor, or q's own from channel 512 on.
  void* q_pe = a->q_pe ? buffers.copy_in(a->q_pe, static_cast<uint64_t>(a->q_pe_elements) * kElementBytes, "q_pe")
                       : static_cast<char*>(q) + kHeadSizeV * kElementBytes;
  // Rope channels taken from q itself lie inside q's rows, so they are walked with q's strides.
  const int64_t* pe_strides = a->q_pe ? a->q_pe_strides : a->q_strides;
  // Flat tokens' schedules have the sections of the emulated device (their row count is checked).
  const int light_partitions =
      flat ? schedule_sections(zemu::device().config.multiprocessors, a->num_heads_k, a->group_size,
                               a->seqlen_q / a->group_size).light
           : a->num_partitions;
  const Attention_shape shape{a->batch_size, a->seqlen_q, kHeadSizeQK, kHeadSizeV, a->num_heads_k, a->group_size,
                              a->is_causal != 0, a->softmax_scale, a->page_size, a->num_partitions, light_partitions};
  // One cache allocation fills both cache entries, with the same strides. Sparse calls pass no
  // sequence lengths.
  const Attention_buffers device_buffers{
      q,
      {a->q_strides[0], a->q_strides[1], a->q_strides[2]},
      kv,
      kv_strides,
      kv,
      kv_strides,
      buffers.copy_in(nullptr, result_rows * kHeadSizeV * kElementBytes, "out"),
      out_strides,
      static_cast<float*>(buffers.copy_in(nullptr, result_rows * 4, "lse")),
      lse_strides,
      q_pe,
      {pe_strides[0], pe_strides[1], pe_strides[2]},
      flat ? static_cast<const int*>(buffers.copy_in(a->cu_seqlens_q, 4ull * (a->batch_size + 1), "cu_seqlens_q"))
           : nullptr,
      a->num_tokens,
      a->sparse ? nullptr : static_cast<int*>(buffers.copy_in(a->seqlens_k, 4ull * a->batch_size, "seqlens_k")),
      static_cast<int*>(buffers.copy_in(a->block_table, 4ull * a->batch_size * a->max_blocks_per_seq, "block_table")),
      a->max_blocks_per_seq,
      static_cast<int*>(buffers.copy_in(a->tile_scheduler_metadata, 4ull * a->num_partitions * TileSchedulerMetaDataSize,
                                        "tile_scheduler_metadata")),
      static_cast<int*>(buffers.copy_in(a->num_splits, 4ull * (a->batch_size + 1), "num_splits")),
      static_cast<float*>(buffers.copy_in(nullptr, slots * a->num_heads_k * a->seqlen_q * 4, "lse_accum")),
      static_cast<float*>(buffers.copy_in(nullptr, slots * a->num_heads_k * a->seqlen_q * kHeadSizeV * 4, "o_accum"))};
  // The fields set below overwrite this result, so they must come after it and before the launch.
  // The scale gets a buffer for one-byte caches that are not packed rows.
  Zarn_fwd_mla_params params = attention_params(shape, device_buffers);
  if (a->fp8_cache && !packed)
    params.kv_scale_ptr = static_cast<const float*>(buffers.copy_in(&a->kv_scale, 4, "kv_scale"));
  // The emulator's front is the functional form's: it checks the schedule's fingerprint.
  params.head_layout = zarn::head_layout_word(a->seqlen_q, a->num_heads_k, flat);
  // num_pages x page_size is the number of token rows the whole cache holds.
  if (a->sparse) set_sparse_call(params, a->max_blocks_per_seq, a->num_pages * a->page_size, packed, heads_q);
  // Any element code other than bfloat16 runs as half; both take the two bytes that kElementBytes
  // assumes.
  if (a->element == kDtypeBFloat16) run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, nullptr);
  else run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, nullptr);
  if (const int status = device_status()) return status;
  std::memcpy(a->out, params.o_ptr, result_rows * kHeadSizeV * kElementBytes);
  std::memcpy(a->lse, params.lse_ptr, result_rows * 4);
  return 0;
}

const char* zemu_report(void) {
  // The text lives in one static string, so the returned pointer holds until the next call, which
  // rewrites it.
  static std::string text;
  text.clear();
  for (const zemu::Launch_report& r : zemu::device().launches) text += r.summary();
  return text.c_str();
}

// Counts the errors of the launches in the history; their warnings are not included.
int zemu_error_count(void) {
  int n = 0;
  for (const zemu::Launch_report& r : zemu::device().launches) n += static_cast<int>(r.errors.size());
  return n;
}

}  // extern "C"

extern "C" {

int zemu_launch_count(void) { return static_cast<int>(zemu::device().launches.size()); }

// A launch index runs from 0 to zemu_launch_count() - 1, and at() throws outside that range. The
// pointer belongs to the stored report, so copy the name before launching again or reconfiguring.
const char* zemu_launch_kernel(int launch) { return zemu::device().launches.at(launch).kernel.c_str(); }

double zemu_launch_seconds(int launch) { return zemu::device().launches.at(launch).seconds; }

unsigned zemu_launch_grid(int launch, int axis) {
  // An axis outside 0 to 2 gives 0 without looking at the launch.
  return axis >= 0 && axis < 3 ? zemu::device().launches.at(launch).grid[axis] : 0;
}

// An unknown name gives 0, just like a counter that stayed at zero, so a misspelt name goes
// unnoticed.
uint64_t zemu_launch_counter(int launch, const char* name) {
  const zemu::Counters& c = zemu::device().launches.at(launch).counters;
  const std::string n = name;
  if (n == "instructions") return c.instructions;
  if (n == "multiply_adds") return c.mma_multiply_adds;
  if (n == "barrier_waits") return c.barrier_waits;
  if (n == "shared_requests") return c.shared_requests;
  if (n == "shared_extra_wavefronts") return c.shared_extra_wavefronts;
  // "read <allocation>" and "unique read <allocation>": global bytes read from it.
  const auto bytes = [](const std::map<std::string, uint64_t>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  // rfind with position 0 tests for a prefix. "read kv_cache" looks up "kv_cache" after 5
  // characters; "unique read kv_cache" does not start with "read " and falls through to the next
  // test, which skips 12.
  if (n.rfind("read ", 0) == 0) return bytes(c.bytes_read, n.substr(5));
  if (n.rfind("unique read ", 0) == 0) return bytes(c.unique_bytes_read, n.substr(12));
  return 0;
}

}  // extern "C"
