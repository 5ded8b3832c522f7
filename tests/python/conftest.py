"""Shared fixtures: where the built module lives, the binary tools, and the GPU gate."""

import pathlib
import shutil

import pytest
import torch

import zarn_mla



def _sm90_missing_reason():
    if not torch.cuda.is_available():
        return "needs an sm_90 CUDA device: torch.cuda.is_available() is False on this machine"
    major, minor = torch.cuda.get_device_capability()
    if (major, minor) != (9, 0):
        return f"needs an sm_90 CUDA device: the current device has compute capability {major}.{minor}"
    return None


def pytest_collection_modifyitems(config, items):
    reason = _sm90_missing_reason()
    if reason is None:
        return
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def module_path():
    return pathlib.Path(zarn_mla._zarn_mla_k3v9qz7pdw2xm.__file__)


def _nvidia_tool(name):
    import nvidia

    for root in nvidia.__path__:
        for candidate in pathlib.Path(root).glob(f"*/bin/{name}"):
            return str(candidate)
    return shutil.which(name)


@pytest.fixture(scope="session")
def cuobjdump():
    tool = _nvidia_tool("cuobjdump")
    assert tool, "cuobjdump is not installed (requirements-build.txt pins nvidia-cuda-cuobjdump)"
    return tool


@pytest.fixture(scope="session")
def num_sm():
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
