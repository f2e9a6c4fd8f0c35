#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [PRESET]
# PRESET is one of CMakePresets.json's; the default is ci: an optimised build
# whose warnings are errors, the same build CI tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}

# The Debian packages of the build, the install and index tests and the
# Python package, where missing (scripts/install-deps.sh).
scripts/install-deps.sh build test python

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel "$(nproc)"
