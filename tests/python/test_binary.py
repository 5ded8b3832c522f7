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
