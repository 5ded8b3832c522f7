// Module entry and operator registration. The module object carries nothing; importing it runs
// the static initialisers that register the device code and the operator library below.
#include <Python.h>

#include <torch/csrc/stable/library.h>

#include "zarn_mla/zarn_mla_api.h"

STABLE_TORCH_LIBRARY(_zarn_mla_k3v9qz7pdw2xm, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, "
      "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
      "Tensor! num_splits, int unknown_param) -> Tensor[]");
}

// Functional forms of the same entries, which graph compilers can trace: no argument is marked
// mutated and the results are a pair. Their fake kernels are registered from Python.
STABLE_TORCH_LIBRARY(zarn_mla, m) {
  m.def(
      "plan(Tensor seqlens_k, int q_seq_len, int num_heads_q, int num_heads_kv, Tensor? query_lens=None) -> "
      "(Tensor, Tensor)");
  m.def(
      "attend(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, float softmax_scale, bool causal, Tensor? kv_scale=None, Tensor? q_pe=None, "
      "Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> (Tensor, Tensor)");
  // Into the caller's tensors, marked mutated: CUDA-graph buffers, an engine's workspace.
  m.def(
      "plan_out(Tensor seqlens_k, int q_seq_len, int num_heads_q, int num_heads_kv, Tensor(a!) tile_scheduler_metadata, "
      "Tensor(b!) num_splits, Tensor? query_lens=None) -> ()");
  m.def(
      "attend_out(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, float softmax_scale, bool causal, Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace=None, "
      "Tensor? kv_scale=None, Tensor? q_pe=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> ()");
  // Sparse decode: each query token attends to its own list of cache slots.
  m.def("plan_sparse(Tensor indices, int num_heads_q) -> (Tensor, Tensor)");
  m.def(
      "attend_sparse(Tensor q, Tensor kv_cache, Tensor indices, Tensor tile_scheduler_metadata, Tensor num_splits, "
      "float softmax_scale, Tensor? kv_scale=None, Tensor? q_pe=None) -> (Tensor, Tensor)");
  m.def(
      "plan_sparse_out(Tensor indices, int num_heads_q, Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()");
  m.def(
      "attend_sparse_out(Tensor q, Tensor kv_cache, Tensor indices, Tensor tile_scheduler_metadata, Tensor num_splits, "
      "float softmax_scale, Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace=None, Tensor? kv_scale=None, "
      "Tensor? q_pe=None) -> ()");
}

STABLE_TORCH_LIBRARY_IMPL(_zarn_mla_k3v9qz7pdw2xm, CUDA, m) {
  m.impl("get_mla_metadata", TORCH_BOX(&get_mla_metadata));
  m.impl("mha_fwd_kvcache_mla", TORCH_BOX(&mha_fwd_kvcache_mla));
}

STABLE_TORCH_LIBRARY_IMPL(zarn_mla, CUDA, m) {
  m.impl("plan", TORCH_BOX(&plan_decoding_step));
  m.impl("attend", TORCH_BOX(&attend_paged_cache));
  m.impl("plan_out", TORCH_BOX(&plan_decoding_step_into));
  m.impl("attend_out", TORCH_BOX(&attend_paged_cache_into));
  m.impl("plan_sparse", TORCH_BOX(&plan_sparse_step));
  m.impl("attend_sparse", TORCH_BOX(&attend_sparse));
  m.impl("plan_sparse_out", TORCH_BOX(&plan_sparse_step_into));
  m.impl("attend_sparse_out", TORCH_BOX(&attend_sparse_into));
}

extern "C" PyObject* PyInit__zarn_mla_k3v9qz7pdw2xm() {
  static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_zarn_mla_k3v9qz7pdw2xm", nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create2(&module, 3);
}
