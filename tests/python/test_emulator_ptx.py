"""The PTX the emulator runs is the PTX of the module that ships."""

import pathlib
import re

import pytest

from test_binary import attention_kernels, resource_usage, sass, small_tile_kernels  # noqa: F401  (sass is a fixture)

PTX_DIR = pathlib.Path(__file__).resolve().parents[2] / "emulator" / "build" / "ptx"


def test_ptx_entries_are_exactly_the_kernels_of_the_built_module(cuobjdump, module_path):
    files = sorted(PTX_DIR.glob("*.ptx"))
    assert [f.name for f in files] == ["zarn_fwd_mla_bf16_sm90.ptx", "zarn_fwd_mla_fp16_sm90.ptx",
                                       "zarn_fwd_mla_metadata.ptx"]
    entries = set()
    for f in files:
        text = f.read_text()
        assert ".target sm_90a" in text
        entries |= set(re.findall(r"\.entry\s+(\S+?)\s*\(", text))
    kernels = set(resource_usage(cuobjdump, module_path))
    # 8 attention (2 queries x 2 caches x causal or not), 8 small-tile FP8 (2 queries x 16 or 32
    # rows x causal or not), the packed FP8 rows', 10 combine, the dense and the sparse planner
    assert len(kernels) == 29
    assert entries == kernels


def ptx_instruction_count(entry):
    """Instructions of one .entry of the emulator's PTX (declarations and labels not counted)."""
    for f in PTX_DIR.glob("*.ptx"):
        lines = f.read_text().split("\n")
        for i, line in enumerate(lines):
            if re.match(rf"\.(visible )?\.entry {re.escape(entry)}\(", line):
                while lines[i].strip() != "{":
                    i += 1
                depth, count = 0, 0
                while True:
                    text = lines[i].strip()
                    depth += text.count("{") - text.count("}")
                    if text.endswith(";") and not text.startswith((".", "//", "{")):
                        count += 1
                    i += 1
                    if depth == 0:
                        return count
    raise AssertionError(f"no entry {entry}")


@pytest.mark.parametrize("kernel", attention_kernels() + small_tile_kernels())
def test_the_cycle_model_issues_about_what_ptxas_emits(sass, kernel):
    """The model issues one slot per PTX instruction: ptxas emits about as many for the attention
    kernels (static counts; NOPs are padding), within 10 % above and 12 % below (0.95 to 1.04 of
    the PTX today)."""
    machine = [line for line in sass[kernel].split("\n") if re.match(r"\s+/\*[0-9a-f]{4,}\*/\s+(?!NOP)\S", line)]
    ratio = len(machine) / ptx_instruction_count(kernel)
    assert 0.88 <= ratio <= 1.1, ratio
