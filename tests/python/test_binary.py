"""The built shared object: sm_90a machine code only, the expected kernels and resources."""

import ctypes
import pathlib
import re
import subprocess
import sysconfig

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


def limited_api_names():
    """Every name Python's headers declare or use under the limited API of Python 3.11."""
    header = pathlib.Path(sysconfig.get_paths()["include"]) / "Python.h"
    expanded = subprocess.run(["cc", "-E", "-DPy_LIMITED_API=0x030B0000", str(header)], capture_output=True, text=True,
                              check=True).stdout
    return set(re.findall(r"\b_?Py\w+", expanded))


def test_imports_only_the_stable_abi_of_python(module_path):
    stable = limited_api_names()
    assert "PyModule_Create2" in stable and "PyUnicode_AsUTF8" not in stable, "the limited API was not selected"
    undefined = _run("nm", "-D", "--undefined-only", str(module_path)).stdout.split()
    python_symbols = {name for name in undefined if re.match(r"_?Py", name)}
    assert python_symbols, "the init function's PyModule_Create2 should be imported"
    assert python_symbols <= stable, sorted(python_symbols - stable)


def test_imports_only_the_stable_c_abi_of_torch(module_path):
    """C++ names of c10, at or torch would tie the build to one torch release; its C shim does not."""
    undefined = _run("nm", "-D", "--undefined-only", str(module_path)).stdout.split()
    cxx_torch = [name for name in undefined if re.match(r"_ZN?K?(3c10|2at|5torch|6caffe2)", name)]
    assert cxx_torch == []
    shim = {name for name in undefined if name.startswith(("aoti_torch_", "torch_"))}
    assert {"aoti_torch_get_current_cuda_stream", "aoti_torch_create_device_guard", "aoti_torch_get_data_ptr"} <= shim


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
    # Three int32 arrays of 4096 entries (48 KiB, the most a block may declare), plus the 1 KiB the
    # system reserves per block.
    assert usage[kernel]["SHARED"] == 3 * 4096 * 4 + 1024
    assert usage[kernel]["LOCAL"] == 0


ELEMENTS = {"bf16": "N7cutlass10bfloat16_t", "fp16": "N7cutlass6half_t"}
# The traits' warps and element types (products, cache, query and output) and the storage's
# substitution: a 16-bit cache in the query's element (substitutions) with two warpgroups, FP8 with
# fp16 products for either query and a third warpgroup, the loader.
KERNEL_TYPES = {
    ("bf16", "16-bit"): (8, "N7cutlass10bfloat16_tELi512ES3_S3_", 4),
    ("fp16", "16-bit"): (8, "N7cutlass6half_tELi512ES3_S3_", 4),
    ("fp16", "fp8"): (12, "N7cutlass6half_tELi512ENS2_12float_e4m3_tES3_", 5),
    ("bf16", "fp8"): (12, "N7cutlass6half_tELi512ENS2_12float_e4m3_tENS2_10bfloat16_tE", 6),
}
ATTENTION = ("_ZN4zarn27zarn_fwd_splitkv_mla_kernelI26Zarn_fwd_kernel_traits_mlaILi576ELi64ELi64ELi{warps}E{types}ELb{c}"
             "ENS_16SharedStorageMLAIS{s}_EEEEv19Zarn_fwd_mla_params")
# The kernel of packed FP8 rows (sparse calls only: never causal), bf16 products and query.
PACKED = ("_ZN4zarn27zarn_fwd_splitkv_mla_kernelI26Zarn_fwd_kernel_traits_mlaILi576ELi64ELi64ELi12EN7cutlass10bfloat16_t"
          "ELi512ENS_15Packed_row_byteES3_ELb0ENS_16SharedStorageMLAIS5_EEEEv19Zarn_fwd_mla_params")
COMBINE = "_ZN4zarn35zarn_fwd_splitkv_mla_combine_kernelI{e}EflLi512ELi{s}EEEv19Zarn_fwd_mla_params"


def attention_kernels(cache=None):
    return [ATTENTION.format(warps=warps, types=types, s=s, c=c)
            for (_, kind), (warps, types, s) in KERNEL_TYPES.items() if cache in (None, kind) for c in (0, 1)]


# The transposed FP8 kernels of up to 16 and of up to 32 query rows, for either query.
SMALL_TILE = ("_ZN4zarn38zarn_fwd_splitkv_mla_transposed_kernelI33Zarn_transposed_kernel_traits_mlaI{e}ELi{rows}EELb{c}"
              "ENS_26TransposedSharedStorageMLAIS4_EEEEv19Zarn_fwd_mla_params")


def small_tile_kernels():
    return [SMALL_TILE.format(e=e, rows=rows, c=c) for e in ELEMENTS.values() for rows in (16, 32) for c in (0, 1)]


def small_tile_rows(kernel):
    return int(re.search(r"_mlaI\w+?ELi(\d+)EELb", kernel).group(1))


def combine_kernels():
    return [COMBINE.format(e=e, s=s) for e in ELEMENTS.values() for s in (32, 64, 96, 128, 160)]


def test_every_kernel_of_the_two_units_is_present(cuobjdump, module_path):
    usage = resource_usage(cuobjdump, module_path)
    missing = [k for k in attention_kernels() + small_tile_kernels() + combine_kernels() + [PACKED] if k not in usage]
    assert missing == []


@pytest.mark.parametrize("kernel", attention_kernels())
def test_attention_kernel_fits_one_block_per_multiprocessor(cuobjdump, module_path, kernel):
    usage = resource_usage(cuobjdump, module_path)[kernel]
    threads = 32 * int(re.search(r"ELi64ELi64ELi(\d+)E", kernel).group(1))
    assert usage["REG"] <= 255 and usage["REG"] * threads <= 65536
    assert usage["LOCAL"] == 0, "register spills"
    assert usage["STACK"] == 0
    assert usage["SHARED"] == 1024, "only the system-reserved kilobyte: all shared memory is dynamic"


def test_packed_kernel_fits_one_block_per_multiprocessor(cuobjdump, module_path):
    usage = resource_usage(cuobjdump, module_path)[PACKED]
    assert usage["REG"] * 384 <= 65536
    assert usage["LOCAL"] == 0, "register spills"
    assert usage["STACK"] == 0
    assert usage["SHARED"] == 1024, "only the system-reserved kilobyte: all shared memory is dynamic"


def test_packed_rows_are_dequantised_by_the_loader_in_registers(sass):
    body = sass[PACKED]
    # A thread's two rows a block: 8 latent chunks and the scales by read-only loads, the 2 rope
    # chunks straight into the stage; their even latent chunks and last rope chunk prefetched.
    assert len(re.findall(r"LDG\.E\.128\.CONSTANT\b", body)) == 2 * 9
    assert len(re.findall(r"CCTL\.E\.PF2\b", body)) == 2 * 5
    assert len(re.findall(r"F2FP\.F16\.E4M3\.UNPACK_B\b", body)) == 2 * 8 * 8, "e4m3 pairs widened in registers"
    assert len(re.findall(r"HGMMA\.64x64x16\.F32\.BF16\b", body)) == 36, "bf16 score product 64x64x16"
    assert len(re.findall(r"HGMMA\.64x256x16\.F32\.BF16\b", body)) == 8, "bf16 value product 64x256x16"
    assert sorted(re.findall(r"USETMAXREG\.(\w+)\.CTAPOOL[^;]*?(0x[0-9a-f]+)", body)) == [
        ("DEALLOC", "0x78"), ("TRY_ALLOC", "0xb0"), ("TRY_ALLOC", "0xd0")]


@pytest.mark.parametrize("kernel", small_tile_kernels())
def test_small_tile_kernel_fits_its_384_threads_in_one_block_per_multiprocessor(cuobjdump, module_path, kernel):
    usage = resource_usage(cuobjdump, module_path)[kernel]
    assert usage["REG"] * 384 <= 65536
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


@pytest.mark.parametrize("kernel", attention_kernels("fp8"))
def test_fp8_cache_is_widened_by_the_loader_in_registers(sass, kernel):
    body = sass[kernel]
    # A thread's 18 chunks of 16 cache bytes a block, read-only loads, each of its two rows' five
    # 128-byte lines prefetched into L2 a block before.
    assert len(re.findall(r"LDG\.E\.128\.CONSTANT\b", body)) == 18
    assert len(re.findall(r"CCTL\.E\.PF2\b", body)) == 2 * 5
    assert len(re.findall(r"F2FP\.F16\.E4M3\.UNPACK_B\b", body)) == 18 * 8, "e4m3 pairs widened in registers"
    # The loader gives registers back, warpgroups 0 and 1 take them (the kernel's traits).
    assert sorted(re.findall(r"USETMAXREG\.(\w+)\.CTAPOOL[^;]*?(0x[0-9a-f]+)", body)) == [
        ("DEALLOC", "0x78"), ("TRY_ALLOC", "0xb0"), ("TRY_ALLOC", "0xd0")]


@pytest.mark.parametrize("kernel", small_tile_kernels())
def test_small_tile_kernel_uses_the_instructions_it_is_built_around(sass, kernel):
    body = sass[kernel]
    rows = small_tile_rows(kernel)
    shapes = set(re.findall(r"HGMMA\.(\d+x\d+x\d+)\.F32", body))
    assert shapes == {f"64x{rows}x16"}, "both products 64 (keys or value columns) x the tile's query rows"
    assert "F2FP.F16.E4M3.UNPACK_B" in body, "e4m3 pairs widened in registers"
    assert "PRMT" in body, "value bytes of two keys paired"
    assert "LDGSTS" in body, "asynchronous global-to-shared copies"
    assert "BAR.ARV" in body and "BAR.SYNC" in body, "named-barrier hand-offs"
    # Per key block a thread exponentiates its rows / 2 scores and its rows / 4 rows' rescale
    # factors; at the end of a sequence, in the code of either warpgroup's half of the merge, both
    # warpgroups' factors of its rows.
    assert len(re.findall(r"MUFU\.EX2\b", body)) == rows // 2 + rows // 4 + 2 * 2 * (rows // 4)
    # The loader gives registers back, the others take them (the kernel's traits).
    assert sorted(re.findall(r"USETMAXREG\.(\w+)\.CTAPOOL[^;]*?(0x[0-9a-f]+)", body)) == [("DEALLOC", "0x28"), ("TRY_ALLOC", "0xe8")]


@pytest.mark.parametrize("kernel", combine_kernels())
def test_combine_kernel_holds_exactly_its_split_weights_in_shared_memory(cuobjdump, module_path, kernel):
    usage = resource_usage(cuobjdump, module_path)[kernel]
    max_splits = int(re.search(r"ELi(\d+)EEEv", kernel).group(1))
    assert usage["SHARED"] == 1024 + 4 * max_splits
    assert usage["LOCAL"] == 0


@pytest.mark.parametrize("kernel", attention_kernels())
def test_one_exponential_per_probability_and_rescale_factor(sass, kernel):
    # Per key block a thread exponentiates its 32 scores and its 2 rows' rescale factors.
    assert len(re.findall(r"MUFU\.EX2\b", sass[kernel])) == 34


REGISTER = re.compile(r"\bR(\d+)\b")


def written_registers(instruction):
    """Registers an SASS instruction writes: its first operand, widened by a .64 or .128 suffix."""
    opcode, _, operands = instruction.partition(" ")
    if re.match(r"(ST|RED|BAR|HGMMA|WARPGROUP|BRA|NOP|EXIT|SYNCS|ATOM\b)", opcode) or not operands:
        return set()
    first = REGISTER.match(operands.strip())
    if not first:
        return set()
    width = 4 if ".128" in opcode else 2 if ".64" in opcode or "WIDE" in opcode else 1
    return set(range(int(first.group(1)), int(first.group(1)) + width))


def register_operand_batches(body, shape="64x256x16"):
    """The instructions from each WARPGROUP.ARRIVE up to the last HGMMA of its batch, for the
    batches with HGMMAs of `shape` (whose A operand is a quad of registers)."""
    lines = [m.group(1).strip() for m in re.finditer(r"/\*[0-9a-f]{4,}\*/\s+(.*?);", body)]
    batches, current = [], None
    for line in lines:
        instruction = re.sub(r"^@!?U?P\w+\s+", "", line)
        if instruction.startswith("WARPGROUP.ARRIVE"):
            current = []
        elif current is not None:
            current.append(instruction)
            if instruction.startswith("HGMMA") and "gsb0" in instruction:
                if any(i.startswith(f"HGMMA.{shape}") for i in current):
                    batches.append(current)
                current = None
    return batches


def writers_of_the_a_operands(batch, shape):
    a_registers = set()
    for instruction in batch:
        if instruction.startswith(f"HGMMA.{shape}"):
            # HGMMA D, A, B-descriptor, C: A is a quad of registers.
            a = int(REGISTER.findall(instruction)[1])
            a_registers |= set(range(a, a + 4))
    return [i for i in batch if written_registers(i) & a_registers]


@pytest.mark.parametrize("kernel", attention_kernels())
def test_nothing_writes_the_p_operand_between_the_arrive_and_its_mmas(sass, kernel):
    batches = register_operand_batches(sass[kernel])
    assert len(batches) == 2, "one value product per warpgroup path"
    for batch in batches:
        assert writers_of_the_a_operands(batch, "64x256x16") == []


@pytest.mark.parametrize("kernel", small_tile_kernels())
def test_nothing_writes_the_widened_operands_between_the_arrive_and_their_mmas(sass, kernel):
    shape = f"64x{small_tile_rows(kernel)}x16"
    batches = register_operand_batches(sass[kernel], shape)
    # Batches of score slabs, and of value k-steps by halves of the M-tiles.
    assert len(batches) >= 9 + 2 * 4
    for batch in batches:
        assert writers_of_the_a_operands(batch, shape) == []
