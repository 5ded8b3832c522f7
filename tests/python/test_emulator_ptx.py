"""The PTX the emulator runs is the PTX of the module that ships."""

import pathlib
import re

from test_binary import resource_usage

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
    assert len(kernels) == 15
    assert entries == kernels
