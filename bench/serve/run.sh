#!/usr/bin/env bash
# vorn-text serve under load, on the loopback: an index of 1,000,000
# synthetic stored fingerprints (a fifth of them planted near-duplicates,
# added in one `index add`), served with the default settings; then for 1, 8
# and 64 clients, each on one keep-alive connection sending back to back:
# single-document queries, single-document adds (acknowledged once durable:
# group commit) and adds of 100 documents a request. Each phase runs SECONDS;
# the whole is repeated REPEAT times, each round on a fresh copy of the
# index, with the load average before it (the machine may be shared). Each
# line gives requests and documents a second, exact p50, p99 and p99.9
# latencies, and the server's processor time per request and per document.
# Usage: bench/serve/run.sh [VORN_TEXT GENERATOR LOAD [DOCUMENTS [SECONDS [REPEAT]]]]
# Without paths it uses the default build (cmake --build --preset default).
# SERVE_OPTIONS adds options to `vorn-text serve` (SERVE_OPTIONS="--threads 10").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:-$root/build/default/tools/vorn-text}
gen=${2:-$root/build/default/tests/support/make_fingerprints}
load=${3:-$root/build/default/bench/serve/serve_load}
total=${4:-1000000}
seconds=${5:-5}
repeat=${6:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-serve-bench-XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "$(nproc) CPUs, $(uname -r); index on $(df -h "$work" | awk 'NR == 2 { print $1 }')"
start=$(date +%s)
"$gen" "$work/all.vfp" "$total" --seed 42 --copies 0.2
"$tool" index create "$work/pristine" 2>/dev/null
"$tool" index add "$work/pristine" --fingerprints "$work/all.vfp" >/dev/null 2>"$work/add.err"
rm "$work/all.vfp"
echo "index of $total documents built in $(($(date +%s) - start)) s: $(sed 's/.*the index holds //' "$work/add.err")"

for ((round = 1; round <= repeat; round++)); do
  rm -rf "$work/ix" && cp -r "$work/pristine" "$work/ix"
  # shellcheck disable=SC2086  # the options, one argument each
  "$tool" serve "$work/ix" --listen 127.0.0.1:0 ${SERVE_OPTIONS:-} 2>"$work/serve.err" &
  server=$!
  for _ in $(seq 100); do grep -q '^listening on' "$work/serve.err" && break; sleep 0.1; done
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/serve.err")
  [ -n "$port" ] || { cat "$work/serve.err"; exit 1; }
  echo "round $round${SERVE_OPTIONS:+ (serve $SERVE_OPTIONS)}: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for mode in query add add100; do
    for clients in 1 8 64; do
      "$load" "$port" "$mode" "$clients" "$seconds" "$server"
    done
  done
  kill -TERM "$server"
  wait "$server"
  server=
  echo "  after: $("$tool" index stats "$work/ix" | /usr/bin/python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["documents"], "documents in", s["segments"], "segments")')"
done
