"""The built shared object: sm_90a machine code only, the expected kernels and resources."""

import ctypes
import re
import subprocess

import pytest

from zarn_mla import NAMESPACE


def _run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, check=False)


def test_holds_sm90a_machine_code_only(cuobjdump, module_path):
    elf = _run(cuobjdump, "--list-elf", str(module_path))
    assert elf.returncode == 0, elf.stderr
    cubins = elf.stdout.split()
    archs = set(re.findall(r"\.(sm_\w+)\.cubin", elf.stdout))
    assert archs == {"sm_90a"}, elf.stdout
    assert cubins
    ptx = _run(cuobjdump, "--list-ptx", str(module_path))
    assert ptx.stdout.strip() == "", ptx.stdout
    assert "No PTX file found" in ptx.stderr


def test_exports_the_limited_api_init_function(module_path):
    library = ctypes.CDLL(str(module_path))
    assert hasattr(library, f"PyInit_{NAMESPACE}")
    assert module_path.name.endswith(".abi3.so")


def resource_usage(cuobjdump, module_path):
    """Registers, stack, spills and shared memory per kernel, as the binary reports them."""
    out = _run(cuobjdump, "-res-usage", str(module_path)).stdout
    usage = {}
    for name, fields in re.findall(r"Function (\S+):\n\s+(.*)", out):
        usage[name] = {k: int(v) for k, v in re.findall(r"(\w+):(\d+)", fields)}
    return usage


def test_metadata_kernel_is_present_with_its_static_shared_arrays(cuobjdump, module_path):
    usage = resource_usage(cuobjdump, module_path)
    kernel = "_Z23get_mla_metadata_kernel19Mla_metadata_params"
    assert kernel in usage, sorted(usage)
    # Two int32 arrays of 4096 entries, plus the 1 KiB the system reserves per block.
    assert usage[kernel]["SHARED"] == 2 * 4096 * 4 + 1024
    assert usage[kernel]["LOCAL"] == 0


ELEMENTS = {"bf16": "N7cutlass10bfloat16_t", "fp16": "N7cutlass6half_t"}
ATTENTION = "_ZN4zarn27zarn_fwd_splitkv_mla_kernelI26Zarn_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8E{e}ELi512EELb{c}ENS_16SharedStorageMLAIS4_EEEEv19Zarn_fwd_mla_params"
COMBINE = "_ZN4zarn35zarn_fwd_splitkv_mla_combine_kernelI{e}EflLi512ELi{s}EEEv19Zarn_fwd_mla_params"


def attention_kernels():
    return [ATTENTION.format(e=e, c=c) for e in ELEMENTS.values() for c in (0, 1)]


def combine_kernels():
    return [COMBINE.format(e=e, s=s) for e in ELEMENTS.values() for s in (32, 64, 96, 128, 160)]


def test_all_fourteen_kernels_of_the_two_units_are_present(cuobjdump, module_path):
    usage = resource_usage(cuobjdump, module_path)
    missing = [k for k in attention_kernels() + combine_kernels() if k not in usage]
    assert missing == []


@pytest.mark.parametrize("kernel", attention_kernels())
def test_attention_kernel_fits_one_block_per_multiprocessor(cuobjdump, module_path, kernel):
    usage = resource_usage(cuobjdump, module_path)[kernel]
    assert usage["REG"] <= 255
    assert usage["LOCAL"] == 0, "register spills"
    assert usage["STACK"] == 0
    assert usage["SHARED"] == 1024, "only the system-reserved kilobyte: all shared memory is dynamic"


@pytest.fixture(scope="module")
def sass(cuobjdump, module_path):
    out = _run(cuobjdump, "-sass", str(module_path)).stdout
    functions = {}
    for chunk in out.split("Function : ")[1:]:
        name, _, body = chunk.partition("\n")
        functions[name.strip()] = body
    return functions


@pytest.mark.parametrize("kernel", attention_kernels())
def test_attention_kernel_uses_the_instructions_it_is_built_around(sass, kernel):
    body = sass[kernel]
    # 36 steps of k = 16 over the 576-wide rows; 4 value steps in each warpgroup's code path.
    assert len(re.findall(r"HGMMA\.64x64x16\.F32\b", body)) == 36, "score product 64x64x16"
    assert len(re.findall(r"HGMMA\.64x256x16\.F32\b", body)) == 8, "value product 64x256x16"
    assert "STSM" in body, "stmatrix epilogue"
    assert "LDGSTS" in body, "asynchronous global-to-shared copies"
    assert "BAR.ARV" in body and "BAR.SYNC" in body, "named-barrier hand-offs"


@pytest.mark.parametrize("kernel", combine_kernels())
def test_combine_kernel_holds_exactly_its_split_weights_in_shared_memory(cuobjdump, module_path, kernel):
    usage = resource_usage(cuobjdump, module_path)[kernel]
    max_splits = int(re.search(r"ELi(\d+)EEEv", kernel).group(1))
    assert usage["SHARED"] == 1024 + 4 * max_splits
    assert usage["LOCAL"] == 0
