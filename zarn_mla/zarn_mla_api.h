// The operator entries behind the registered operators.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

// Plans one decoding step: returns [tile-scheduler metadata (int32, [num_partitions, 8]),
// num_splits (int32, [batch_size + 1])].
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k);

// Attends the new query tokens q [batch, q_seq_len, num_heads_q, 576] to the paged cache; returns
// [out (q's dtype, [batch, q_seq_len, num_heads_q, head_size_v]), lse (float32, [batch, num_heads_q, q_seq_len])].
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                            int64_t unknown_param);
