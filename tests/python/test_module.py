"""The extension module and its operator registry, checked without a GPU."""

import os
import re
import subprocess
import sys

import pytest
import torch

import zarn_mla

from zarn_mla import NAMESPACE

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, "
        "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
        "Tensor! num_splits, int unknown_param) -> Tensor[]"
    ),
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


def test_attention_on_cpu_tensors_gets_the_dispatchers_missing_kernel_error():
    t = torch.zeros(1, 1, 1, 576, dtype=torch.bfloat16)
    i = torch.zeros(1, dtype=torch.int32)
    with pytest.raises(NotImplementedError, match="from the 'CPU' backend"):
        zarn_mla.ops.mha_fwd_kvcache_mla(t, t, t, 512, i, i.view(1, 1), 1.0, False, i.view(1, 1), i, 0)


def test_module_imports_in_a_fresh_interpreter_without_a_gpu():
    code = "import zarn_mla, torch; print(sorted(n for n in torch._C._dispatch_get_all_op_names() if n.startswith(zarn_mla.NAMESPACE)))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "get_mla_metadata" in result.stdout and "mha_fwd_kvcache_mla" in result.stdout


def test_attend_takes_the_softmax_scale_only_by_keyword_and_requires_it():
    args = [torch.empty(0)] * 4 + [(torch.empty(0), torch.empty(0))]
    with pytest.raises(TypeError, match="softmax_scale"):
        zarn_mla.attend(*args)
    with pytest.raises(TypeError, match="positional"):
        zarn_mla.attend(*args, 0.1)


@pytest.mark.parametrize("running, loads", [
    ("2.12.1+cu130", True),
    ("2.12.0", True),
    ("2.15.0+cu132", True),
    ("2.16.0.dev20270101+cu132", True),
    ("3.0.0", True),
    ("2.11.0+cu128", False),
    ("2.9.1", False),
    ("1.13.1", False),
])
def test_the_package_loads_under_its_oldest_torch_and_later_ones(running, loads):
    assert zarn_mla.OLDEST_TORCH == (2, 12)
    if loads:
        zarn_mla.check_torch_version("2.15.0+cu132", running)
    else:
        with pytest.raises(ImportError, match=rf"built against torch 2\.15\.0\+cu132 for torch 2\.12 and later, and "
                                              rf"this environment has torch {re.escape(running)}"):
            zarn_mla.check_torch_version("2.15.0+cu132", running)


def test_the_build_records_the_torch_it_was_compiled_against():
    assert zarn_mla._release(zarn_mla.BUILT_FOR_TORCH)[:2] >= zarn_mla.OLDEST_TORCH
    if os.environ.get("ZARN_BUILT_AGAINST_TORCH"):  # set where one build is run under another torch
        assert zarn_mla.BUILT_FOR_TORCH == os.environ["ZARN_BUILT_AGAINST_TORCH"]
    else:
        assert zarn_mla.BUILT_FOR_TORCH == torch.__version__


def test_the_debug_mode_checks_the_schedule_after_each_call(monkeypatch):
    class Answers:
        """The functional operator's stand-in: rows marked NaN, as a stale schedule's are."""

        @staticmethod
        def attend(*args):
            return torch.zeros(1, 1, 16, 512), torch.full((1, 16, 1), float("nan"))

    monkeypatch.setattr(zarn_mla, "functional_ops", Answers)
    q, cache = torch.zeros(1, 1, 16, 576), torch.zeros(2, 64, 1, 576)
    schedule = (torch.zeros(132, 8, dtype=torch.int32), torch.zeros(2, dtype=torch.int32))
    zarn_mla.attend(q, cache, None, None, schedule, softmax_scale=0.1)  # the default: no wait, no check
    zarn_mla.check_schedules_after_each_call(True)
    try:
        with pytest.raises(ValueError, match="the schedule was planned for other lengths"):
            zarn_mla.attend(q, cache, None, None, schedule, softmax_scale=0.1)
    finally:
        zarn_mla.check_schedules_after_each_call(False)
