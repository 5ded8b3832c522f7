#!/usr/bin/env bash
# Sets everything up, then loads the module, lists its operators and runs the example step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
"${PYTHON:-python3}" "$root/examples/main.py"
