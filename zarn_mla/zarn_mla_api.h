// The operator entries behind the registered operators.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

// Plans one decoding step: returns [tile-scheduler metadata (int32, [num_partitions, 8]),
// num_splits (int32, [batch_size + 1])].
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k);
