"""The extension module and its operator registry, checked without a GPU."""

import pytest
import torch

import zarn_mla

from zarn_mla import NAMESPACE

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
}


def test_module_object_has_no_attributes_of_its_own():
    names = [n for n in dir(zarn_mla._zarn_mla_k3v9qz7pdw2xm) if not (n.startswith("__") and n.endswith("__"))]
    assert names == []


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_operator_is_registered_with_exactly_its_schema(name):
    op = getattr(getattr(torch.ops, NAMESPACE), name).default
    expected = torch._C.parse_schema(f"{NAMESPACE}::{SCHEMAS[name]}")
    assert op._schema == expected
    assert str(op._schema) == str(expected)


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_operator_is_bound_for_cuda_only(name):
    qualified = f"{NAMESPACE}::{name}"
    assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CUDA")
    for key in ("CPU", "Meta", "CompositeImplicitAutograd", "CompositeExplicitAutograd", "Autograd"):
        assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key), key


def test_cpu_tensors_get_the_dispatchers_missing_kernel_error():
    with pytest.raises(NotImplementedError, match=f"Could not run '{NAMESPACE}::get_mla_metadata' with arguments from the 'CPU' backend"):
        zarn_mla.ops.get_mla_metadata(torch.zeros(3, dtype=torch.int32), 1, 1)
