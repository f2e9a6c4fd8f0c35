#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [PRESET]
# PRESET is one of CMakePresets.json's (default, ci, asan); default: default.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel "$(nproc)"
