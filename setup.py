"""Builds the extension module and its Python package."""

import os

import cutlass_library
import torch
from setuptools import setup
from torch.utils.cpp_extension import CUDA_HOME, BuildExtension, CUDAExtension

ROOT = os.path.dirname(os.path.abspath(__file__))
# The extension uses torch's stable C++ ABI only, at the level of this release: one build loads
# under it and every later torch, whichever torch (of those) it was compiled against.
OLDEST_TORCH = (2, 12)
with open(os.path.join(ROOT, "torch-ext", "zarn_mla", "_built_for.py"), "w") as f:
    f.write('"""Written by setup.py: the torch this build of the extension was compiled against, and the oldest it '
            f'loads under."""\n\nTORCH_VERSION = {torch.__version__!r}\nOLDEST_TORCH = {OLDEST_TORCH!r}\n')
# Source paths recorded in the binary (registration sites, fatal reports) are relative to the checkout.
PREFIX_MAP = f"-fmacro-prefix-map={ROOT}/="
CUTLASS_INCLUDE = os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include")
# nvcc keeps its intermediate files here, among them the PTX of every kernel unit: the CPU emulator
# runs exactly the PTX that ptxas assembled into the module, without compiling it again.
KEPT_DIR = os.path.join(ROOT, "build", "nvcc-kept")
os.makedirs(KEPT_DIR, exist_ok=True)

# Machine code for sm_90a only: no PTX, so nothing is compiled again at load time.
NVCC_FLAGS = [
    "-O3",
    "-std=c++17",
    "--expt-relaxed-constexpr",
    "-gencode=arch=compute_90a,code=sm_90a",
    "-Xptxas=-v,-warn-spills",
    "-keep",
    f"-keep-dir={KEPT_DIR}",
    "-DNDEBUG",
    f"-Xcompiler={PREFIX_MAP}",
    "-isystem",
    CUTLASS_INCLUDE,
]
# Third-party headers are system headers: their warnings are not ours. CUTLASS's headers include
# CCCL's, which CUDA 13 keeps in include/cccl: nvcc searches there, the host compiler is told to.
CCCL_INCLUDE = os.path.join(CUDA_HOME or "/usr/local/cuda", "include", "cccl")
# The host units include torch's C++ headers, which need C++20 from torch 2.15 on (and C++20 is
# torch's own default for extensions); the kernel units stay C++17.
# TORCH_TARGET_VERSION keeps the headers to the stable ABI of OLDEST_TORCH (including any other torch
# header is an error); USE_CUDA declares the ABI's CUDA entries (the current stream).
TORCH_TARGET = "-DTORCH_TARGET_VERSION=0x{:02x}{:02x}000000000000".format(*OLDEST_TORCH)
CXX_FLAGS = ["-O3", "-std=c++20", "-DNDEBUG", "-Wall", TORCH_TARGET, "-DUSE_CUDA", PREFIX_MAP, "-isystem",
             CUTLASS_INCLUDE] + (
    ["-isystem", CCCL_INCLUDE] if os.path.isdir(CCCL_INCLUDE) else [])

SOURCES = [
    "torch-ext/torch_binding.cpp",
    "zarn_mla/zarn_mla_api.cpp",
    "zarn_mla/zarn_fwd_mla_bf16_sm90.cu",
    "zarn_mla/zarn_fwd_mla_fp16_sm90.cu",
    "zarn_mla/zarn_fwd_mla_metadata.cu",
]

setup(
    name="zarn_mla",
    version="0.1.0",
    description="Multi-head latent attention decoding kernels for Hopper GPUs",
    package_dir={"": "torch-ext"},
    packages=["zarn_mla"],
    ext_modules=[
        CUDAExtension(
            name="zarn_mla._zarn_mla_k3v9qz7pdw2xm",
            sources=SOURCES,
            include_dirs=[ROOT],
            extra_compile_args={"cxx": CXX_FLAGS, "nvcc": NVCC_FLAGS},
            # Makes torch's build define Py_LIMITED_API (3.10, a subset of the 3.11 ABI the wheel is
            # tagged with), so the headers declare nothing outside the stable ABI.
            py_limited_api=True,
        )
    ],
    cmdclass={"build_ext": BuildExtension},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
    python_requires=">=3.11",
)
