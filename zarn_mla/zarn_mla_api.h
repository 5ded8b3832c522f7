// The operator entries behind the registered operators.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <torch/csrc/stable/tensor.h>

// torch's stable C++ ABI: a build loads under the torch it was built against and every later one.
using Tensor = torch::stable::Tensor;
using Optional_tensor = std::optional<torch::stable::Tensor>;

// Plans one decoding step: returns [tile-scheduler metadata (int32, [num_partitions, 8]),
// num_splits (int32, [batch_size + 1])].
std::vector<Tensor> get_mla_metadata(Tensor& seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k);

// Attends the new query tokens q [batch, q_seq_len, num_heads_q, 576] to the paged cache; returns
// [out (q's dtype, [batch, q_seq_len, num_heads_q, head_size_v]), lse (float32, [batch, num_heads_q, q_seq_len])].
std::vector<Tensor> mha_fwd_kvcache_mla(Tensor& q, const Tensor& kcache, const Tensor& vcache_,
                                            int64_t head_size_v, const Tensor& seqlens_k,
                                            const Tensor& block_table, double softmax_scale, bool is_causal_,
                                            const Tensor& tile_scheduler_metadata, const Tensor& num_splits,
                                            int64_t unknown_param);

// Functional forms for graph compilers: the same entries, nothing mutated, a pair returned.
// plan_decoding_step takes the counts an engine has; attend_paged_cache makes the value view of the
// cache itself and uses a value width of 512; it also takes pages of any size the kernel does, an
// FP8 (e4m3) cache with its scale, the query as a pair (q_pe: its last 64 channels) and flat tokens
// (q [tokens, heads, *] with cu_seqlens_q [batch + 1], at most max_seqlen_q per request; then out
// is [tokens, heads, 512] and lse [tokens, heads]).
// query_lens: per-request query lengths (int32 [batch]), at most q_seq_len each.
std::tuple<Tensor, Tensor> plan_decoding_step(const Tensor& seqlens_k, int64_t q_seq_len,
                                                      int64_t num_heads_q, int64_t num_heads_kv,
                                                      const Optional_tensor& query_lens);
std::tuple<Tensor, Tensor> attend_paged_cache(const Tensor& q, const Tensor& kv_cache,
                                                      const Tensor& seqlens_k, const Tensor& block_table,
                                                      const Tensor& tile_scheduler_metadata,
                                                      const Tensor& num_splits, double softmax_scale, bool causal,
                                                      const Optional_tensor& kv_scale,
                                                      const Optional_tensor& q_pe,
                                                      const Optional_tensor& cu_seqlens_q, int64_t max_seqlen_q);

// The same, into the caller's tensors: the schedule into tile_scheduler_metadata and num_splits (as
// plan_decoding_step shapes them); the results into out and lse, the split-KV scratch into
// workspace where given (zarn_workspace_bytes). Nothing is allocated when all are given.
void plan_decoding_step_into(const Tensor& seqlens_k, int64_t q_seq_len, int64_t num_heads_q, int64_t num_heads_kv,
                             Tensor& tile_scheduler_metadata, Tensor& num_splits,
                             const Optional_tensor& query_lens);
void attend_paged_cache_into(const Tensor& q, const Tensor& kv_cache, const Tensor& seqlens_k,
                             const Tensor& block_table, const Tensor& tile_scheduler_metadata,
                             const Tensor& num_splits, double softmax_scale, bool causal, Tensor& out,
                             Tensor& lse, const Optional_tensor& workspace,
                             const Optional_tensor& kv_scale, const Optional_tensor& q_pe,
                             const Optional_tensor& cu_seqlens_q, int64_t max_seqlen_q);

// Sparse decode: each query token of q [tokens, heads, 576] (or the pair q [.., 512], q_pe [.., 64])
// attends to the cache slots of its row of indices, int32 [tokens, topk] (slot = page x page_size +
// row in the page; -1, or any slot outside the cache, for none), over a cache of one KV head.
// plan_sparse_step reads only the indices' shape and device; out is [tokens, heads, 512] and lse
// [tokens, heads].
std::tuple<Tensor, Tensor> plan_sparse_step(const Tensor& indices, int64_t num_heads_q);
void plan_sparse_step_into(const Tensor& indices, int64_t num_heads_q, Tensor& tile_scheduler_metadata,
                           Tensor& num_splits);
std::tuple<Tensor, Tensor> attend_sparse(const Tensor& q, const Tensor& kv_cache, const Tensor& indices,
                                         const Tensor& tile_scheduler_metadata, const Tensor& num_splits,
                                         double softmax_scale, const Optional_tensor& kv_scale,
                                         const Optional_tensor& q_pe);
void attend_sparse_into(const Tensor& q, const Tensor& kv_cache, const Tensor& indices,
                        const Tensor& tile_scheduler_metadata, const Tensor& num_splits, double softmax_scale,
                        Tensor& out, Tensor& lse, const Optional_tensor& workspace, const Optional_tensor& kv_scale,
                        const Optional_tensor& q_pe);
