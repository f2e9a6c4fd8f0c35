#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [PRESET]
# PRESET is one of CMakePresets.json's; the default is ci: an optimised build
# whose warnings are errors, the same build CI tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}

# --- Debian packages the build needs beyond the compiler: zlib and libzstd,
# through which the dedup engine reads and writes compressed data. Installed
# where missing when this runs as root (as CI does).
build_missing=()
for pkg in zlib1g-dev libzstd-dev; do
  dpkg -s "$pkg" > /dev/null 2>&1 || build_missing+=("$pkg")
done
if [ ${#build_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "not installed: ${build_missing[*]}; the build needs them (apt-get install ${build_missing[*]})" >&2
    exit 1
  fi
  echo "installing ${build_missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${build_missing[@]}" > /dev/null
fi

# --- Debian packages the install tests use (packaging/test): pkg-config,
# dpkg-shlibdeps and file for the package, lintian to check it; and strace,
# with which the index test kills a writer at chosen system calls and the
# power-loss test records the system calls of a writer. Installed
# where missing when this runs as root (as CI does); otherwise those tests
# say what is missing and are skipped.
install_missing=()
for pkg in pkgconf dpkg-dev file lintian strace; do
  dpkg -s "$pkg" > /dev/null 2>&1 || install_missing+=("$pkg")
done
if [ ${#install_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing ${install_missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${install_missing[@]}" > /dev/null
  else
    echo "not installed: ${install_missing[*]} (apt-get install ${install_missing[*]}); the tests that need them are skipped"
  fi
fi
# --- end of the install tests' packages

# --- the Python package's Debian packages (pybind11, numpy, pytest, venv), where missing
python/install-deps.sh

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel "$(nproc)"
