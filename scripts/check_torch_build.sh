#!/usr/bin/env bash
# Builds and imports the package under a given torch release, in an environment of its own
# (build/torch-<version>): the check CI runs for the oldest supported torch.
#   bash scripts/check_torch_build.sh 2.12.1
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
version="${1:?usage: check_torch_build.sh TORCH_VERSION}"
export CUDA_HOME="${CUDA_HOME:-$(dirname "$(dirname "$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)")")}"
export PATH="$CUDA_HOME/bin:$PATH"
env_dir="$root/build/torch-$version"
python3 -m venv "$env_dir"
python="$env_dir/bin/python"
"$python" -m pip install --disable-pip-version-check -q "torch==$version"
"$python" -m pip install --disable-pip-version-check -q -r requirements-build.txt
"$python" -m pip install --disable-pip-version-check -q --no-build-isolation .
# Away from the checkout, so that the installed package is the one imported.
(cd "$env_dir" && "$python" - "$version" <<'PY'
import sys

import torch

import zarn_mla

wanted = sys.argv[1]
assert torch.__version__.split("+")[0] == wanted, torch.__version__
assert zarn_mla.BUILT_FOR_TORCH == torch.__version__, zarn_mla.BUILT_FOR_TORCH
for op in ("plan", "attend", "plan_out", "attend_out"):
    getattr(torch.ops.zarn_mla, op).default
for op in ("get_mla_metadata", "mha_fwd_kvcache_mla"):
    getattr(zarn_mla.ops, op).default
print(f"zarn_mla builds and imports under torch {torch.__version__}: its operators are registered")
PY
)
