// Module entry and operator registration. The module object carries nothing; importing it runs
// the static initialisers that register the device code and the operator library below.
#include <Python.h>

#include <torch/library.h>

#include "zarn_mla/zarn_mla_api.h"

TORCH_LIBRARY(_zarn_mla_k3v9qz7pdw2xm, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", torch::dispatch(c10::DispatchKey::CUDA, &get_mla_metadata));
}

extern "C" PyObject* PyInit__zarn_mla_k3v9qz7pdw2xm() {
  static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_zarn_mla_k3v9qz7pdw2xm", nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create2(&module, 3);
}
