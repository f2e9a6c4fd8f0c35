#!/usr/bin/env bash
# Fetches the corpora into the cache (once) and runs the benchmarks: the
# suite on real text (vorn_bench), then nfc alone on generated text
# (nfc_bench), when it is built.
# Usage: bench/run.sh [--quick] [BENCH PORTABLE_LIBRARY LIBRARY [NFC_BENCH]]
# Without paths it uses the default build (cmake --build --preset default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=()
if [ "${1:-}" = --quick ]; then
  quick=(--quick)
  shift
fi
if [ $# -ge 3 ]; then
  bench=$1 portable=$2 library=$3 nfc=${4:-}
else
  build="$root/build/default"
  # The portable build is made for benchmark runs only.
  cmake --build "$build" --target vorn_bench vorntext_portable > /dev/null
  bench="$build/bench/vorn_bench" portable="$build/bench/portable/libvorntext.so" library="$build/libvorntext.so"
  nfc="$build/bench/nfc_bench"
fi
corpora=$("$root/scripts/fetch-corpora.sh")
"$bench" "$corpora" "$portable" "$library" "${quick[@]}"
if [ -n "$nfc" ] && [ -x "$nfc" ]; then
  echo
  if [ ${#quick[@]} -gt 0 ]; then
    "$nfc" --benchmark_min_time=0.05
  else
    "$nfc"
  fi
fi
