#!/usr/bin/env bash
# Fetches the corpora into the cache (once) and runs the benchmark.
# Usage: bench/run.sh [BENCH PORTABLE_LIBRARY LIBRARY] [--quick]
# Without paths it uses the default build (cmake --build --preset default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 3 ]; then
  bench=$1 portable=$2 library=$3
  shift 3
else
  build="$root/build/default"
  bench="$build/bench/vorn_bench" portable="$build/bench/libvorntext_portable.so" library="$build/libvorntext.so"
fi
corpora=$("$root/scripts/fetch-corpora.sh")
exec "$bench" "$corpora" "$portable" "$library" "$@"
