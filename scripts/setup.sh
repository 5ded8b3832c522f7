#!/usr/bin/env bash
# Installs the pinned toolchain, builds and installs the package from this checkout, and builds the
# host-side C++ tests. Safe to run again: what is already in place is reused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

python="${PYTHON:-python3}"
export CUDA_HOME="${CUDA_HOME:-$(dirname "$(dirname "$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)")")}"
export PATH="$CUDA_HOME/bin:$PATH"
export MAX_JOBS="${MAX_JOBS:-$(nproc)}"

if ! command -v nvcc >/dev/null; then
  echo "setup: nvcc not found; install the CUDA toolkit 13.x or set CUDA_HOME" >&2
  exit 1
fi
if ! { [ -f /usr/include/gtest/gtest.h ] && command -v cmake >/dev/null; }; then
  apt-get update -qq && apt-get install -y -qq cmake libgtest-dev >/dev/null
fi

# The environment's own torch where it has one (the package is built for it), else the pinned one.
if ! "$python" -c "import torch" >/dev/null 2>&1; then
  "$python" -m pip install --disable-pip-version-check -q -r requirements-torch.txt
fi
"$python" -m pip install --disable-pip-version-check -q -r requirements-build.txt
# Built as a wheel into build/dist and installed from there, so that the very same build can be
# installed under another torch (scripts/check_torch_build.sh).
rm -f build/dist/zarn_mla-*.whl
"$python" -m pip wheel --disable-pip-version-check -q --no-build-isolation --no-deps -w build/dist .
"$python" -m pip install --disable-pip-version-check -q --force-reinstall --no-deps build/dist/zarn_mla-*.whl

cutlass_include="$("$python" -c 'import cutlass_library, os; print(os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include"))')"
cmake -S tests/cpp -B tests/cpp/build -DCMAKE_BUILD_TYPE=Release -DCUTLASS_INCLUDE="$cutlass_include" \
  -DCMAKE_CUDA_COMPILER="$CUDA_HOME/bin/nvcc" -DPython3_EXECUTABLE="$(command -v "$python")" \
  -DMODULE_BUILD_DIR="$root/build" >/dev/null
cmake --build tests/cpp/build -j "$MAX_JOBS"

# The CPU emulator of the kernels' PTX, which the module build kept, linked with the module's own units, and
# its Python package zarn_emulator, made importable from this Python.
cmake -S emulator -B emulator/build -DCMAKE_BUILD_TYPE=Release -DCUTLASS_INCLUDE="$cutlass_include" \
  -DCMAKE_CUDA_COMPILER="$CUDA_HOME/bin/nvcc" -DPython3_EXECUTABLE="$(command -v "$python")" \
  -DMODULE_BUILD_DIR="$root/build" >/dev/null
cmake --build emulator/build -j "$MAX_JOBS"
site_packages="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$root/emulator/python" > "$site_packages/zarn_emulator.pth"
