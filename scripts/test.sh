#!/usr/bin/env bash
# Sets everything up, then runs the host-side C++ tests and the Python tests. Tests that need an
# sm_90 GPU report themselves as skipped, with the reason, where there is none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
(cd tests/cpp/build && ctest --output-on-failure)
(cd emulator/build && ctest --output-on-failure)
"${PYTHON:-python3}" -m pytest
# An engine-shaped decoding step, checked against float64 (on the CPU emulator without a GPU).
"${PYTHON:-python3}" examples/engine_step.py
