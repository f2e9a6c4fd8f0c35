#!/usr/bin/env bash
# Fetches the corpora into the cache (once) and runs the benchmarks: the
# suite on real text (vorn_bench), then nfc alone on generated text
# (nfc_bench), when it is built.
# Usage: bench/run.sh [--quick | --check] [--baseline LIBRARY] [BENCH PORTABLE_LIBRARY LIBRARY [NFC_BENCH]]
#   --baseline LIBRARY  also compares with another build of libvorntext.so,
#                       an earlier version say (its streams must be the same)
#   --check             only compares the streams of the library and of the
#                       portable build on the corpora (a test: no timing)
# Without paths it uses the default build (cmake --build --preset default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
options=()
check=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) options+=(--quick); shift ;;
    --check) options+=(--check); check=1; shift ;;
    --baseline) options+=(--baseline "$(realpath "$2")"); shift 2 ;;
    *) break ;;
  esac
done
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
"$bench" "$corpora" "$portable" "$library" "${options[@]}"
if [ "$check" = 0 ] && [ -n "$nfc" ] && [ -x "$nfc" ]; then
  echo
  if [[ " ${options[*]} " == *" --quick "* ]]; then
    "$nfc" --benchmark_min_time=0.05
  else
    "$nfc"
  fi
fi
