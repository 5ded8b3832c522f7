#!/usr/bin/env bash
# One build under two torch releases, both ways, for the oldest supported torch (CI runs it after
# the suite, whose build is against the newest):
#   1. the suite's own build (build/dist, from scripts/setup.sh) under torch VERSION;
#   2. a build against torch VERSION under the suite's torch (NEWEST_PYTHON's).
# Each time the package must import, register its operators and pass the module and binary tests.
#   bash scripts/check_torch_build.sh 2.12.1 [NEWEST_PYTHON]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
version="${1:?usage: check_torch_build.sh TORCH_VERSION [NEWEST_PYTHON]}"
newest_python="${2:-python3}"
export CUDA_HOME="${CUDA_HOME:-$(dirname "$(dirname "$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)")")}"
export PATH="$CUDA_HOME/bin:$PATH"
pip_quiet=(--disable-pip-version-check -q)
env_dir="$root/build/torch-$version"
python3 -m venv "$env_dir"
python="$env_dir/bin/python"
"$python" -m pip install "${pip_quiet[@]}" "torch==$version"
"$python" -m pip install "${pip_quiet[@]}" -r requirements-build.txt

# Imports the package that `python` sees, checks the torch it runs under and the one it was built
# against, and runs the module's and the binary's tests.
check_build() {
  local python="$1" running="$2" built_against="$3"
  (cd "$env_dir" && "$python" - "$running" "$built_against" <<'PY'
import sys

import torch

import zarn_mla

running, built_against = sys.argv[1:]
assert torch.__version__.split("+")[0] == running, torch.__version__
assert zarn_mla.BUILT_FOR_TORCH.split("+")[0] == built_against, zarn_mla.BUILT_FOR_TORCH
for op in ("plan", "attend", "plan_out", "attend_out"):
    getattr(torch.ops.zarn_mla, op).default
for op in ("get_mla_metadata", "mha_fwd_kvcache_mla"):
    getattr(zarn_mla.ops, op).default
print(f"zarn_mla built against torch {zarn_mla.BUILT_FOR_TORCH} imports under torch {torch.__version__}: "
      "its operators are registered")
PY
  )
  local built_full
  built_full="$(cd "$env_dir" && "$python" -c 'import zarn_mla; print(zarn_mla.BUILT_FOR_TORCH)')"
  ZARN_BUILT_AGAINST_TORCH="$built_full" "$python" -m pytest -q -p no:cacheprovider tests/python/test_module.py \
    tests/python/test_binary.py
}

newest_version="$("$newest_python" -c 'import torch; print(torch.__version__.split("+")[0])')"

# 1. The suite's build under torch VERSION.
suite_wheel=(build/dist/zarn_mla-*.whl)
[ -f "${suite_wheel[0]}" ] || { echo "check_torch_build: no build in build/dist; run scripts/setup.sh first" >&2; exit 1; }
"$python" -m pip install "${pip_quiet[@]}" --force-reinstall --no-deps "${suite_wheel[0]}"
check_build "$python" "$version" "$newest_version"

# 2. A build against torch VERSION, from a copy of the checkout's files (the checkout's build folder
# stays the suite's), under the newest torch, from a folder of its own ahead of the installed one.
src="$env_dir/src"
rm -rf "$src" "$env_dir/dist" "$env_dir/built"
mkdir -p "$src"
git ls-files -z | xargs -0 cp --parents -t "$src"
(cd "$src" && "$python" -m pip wheel "${pip_quiet[@]}" --no-build-isolation --no-deps -w "$env_dir/dist" .)
"$newest_python" -m pip install "${pip_quiet[@]}" --no-deps --target "$env_dir/built" "$env_dir"/dist/zarn_mla-*.whl
PYTHONPATH="$env_dir/built" check_build "$newest_python" "$newest_version" "$version"
