#!/usr/bin/env bash
# vorn-text index at scale: synthetic stored fingerprints (1,000,000 by
# default, a fifth of them planted near-duplicates) added in batches of
# 10,000, one `index add` each, then `index query` of 10,000 more (half of
# them near-duplicates of stored ones) and of a single document. Prints the
# cost per document of the first and the last batches and their ratio (the
# baseline: the same work on an index a hundred times smaller, in the same
# run), `dedup` of one batch alone for scale, peak memory of every command,
# and the bytes on disk per document.
# Usage: bench/index/run.sh [VORN_TEXT GENERATOR [DOCUMENTS [BATCH]]]
# Without paths it uses the default build (cmake --build --preset default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:-$root/build/default/tools/vorn-text}
gen=${2:-$root/build/default/tests/support/make_fingerprints}
total=${3:-1000000}
batch=${4:-10000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-index-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
ix=$work/ix

# COMMAND...: runs it; "NANOSECONDS PEAK_KIB CPU_SECONDS" (elapsed, peak memory, user and system
# time: on a shared machine the processor time varies less than the elapsed) in $work/measure, its
# output in $work/out, $work/err.
measure() {
  local start
  start=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err"; return 1; }
  echo "$(($(date +%s%N) - start)) $(tail -1 "$work/rss" | awk '{ print $1, $2 + $3 }')" >"$work/measure"
}

"$tool" index create "$ix" 2>&1 | sed 's/^vorn-text index create: [^:]*: /index: /'
echo "adding $total documents in batches of $batch (on $(df -h "$work" | awk 'NR == 2 { print $1 }'))"
batches=$((total / batch))
: >"$work/batches"
for ((b = 0; b < batches; b++)); do
  "$gen" "$work/batch.vfp" "$batch" --seed 42 --first $((b * batch)) --copies 0.2
  measure "$tool" index add "$ix" --fingerprints "$work/batch.vfp"
  segments=$(sed -n 's/.* documents in \([0-9]*\) segments.*/\1/p' "$work/err")
  echo "$b $(cat "$work/measure") $segments $(wc -l <"$work/out")" >>"$work/batches"
  if [ $((b % 10)) -eq 9 ] || [ $b -eq 0 ]; then
    read -r _ ns kib cpu seg matched <<<"$(tail -1 "$work/batches")"
    printf '  batch %3d: %6.1f us/document (%5.1f of processor time), %3d MiB peak, %2d segments, %d matched\n' \
      $((b + 1)) "$(echo "$ns / 1000 / $batch" | bc -l)" "$(echo "$cpu * 1000000 / $batch" | bc -l)" \
      $((kib / 1024)) "$seg" "$matched"
  fi
done
measure "$tool" dedup --fingerprints "$work/batch.vfp"
read -r dedup_ns _ dedup_cpu <"$work/measure"

"$gen" "$work/query.vfp" 10000 --seed 42 --first "$total" --copies 0.5 --prefix query-
measure "$tool" index query "$ix" --fingerprints "$work/query.vfp"
read -r query_ns query_kib query_cpu <"$work/measure"
query_matched=$(wc -l <"$work/out")
"$gen" "$work/one.vfp" 1 --seed 42 --first $((total + 10000)) --copies 1 --prefix one-
best_one=0
for round in 1 2 3; do
  measure "$tool" index query "$ix" --fingerprints "$work/one.vfp"
  ns=$(cut -d' ' -f1 "$work/measure")
  if [ "$best_one" -eq 0 ] || [ "$ns" -lt "$best_one" ]; then best_one=$ns; fi
done
one_kib=$(cut -d' ' -f2 "$work/measure")
best_start=0  # the cost of starting the program at all, for the single query
for round in 1 2 3; do
  measure "$tool" --version
  ns=$(cut -d' ' -f1 "$work/measure")
  if [ "$best_start" -eq 0 ] || [ "$ns" -lt "$best_start" ]; then best_start=$ns; fi
done
"$tool" index stats "$ix" >"$work/stats"

/usr/bin/python3 - "$work/batches" "$batch" "$dedup_ns" "$query_ns" "$query_kib" "$query_matched" "$best_one" \
  "$one_kib" "$work/stats" "$best_start" "$dedup_cpu" "$query_cpu" <<'PY'
import json, math, sys
rows = [l.split() for l in open(sys.argv[1])]
batch = int(sys.argv[2])
dedup_ns, query_ns, query_kib, query_matched, one_ns, one_kib = map(int, sys.argv[3:9])
stats = json.load(open(sys.argv[9]))
start_ns = int(sys.argv[10])
dedup_cpu, query_cpu = float(sys.argv[11]), float(sys.argv[12])
us = [int(r[1]) / 1000 / batch for r in rows]       # elapsed, per document
cpu = [float(r[3]) * 1e6 / batch for r in rows]     # processor time, per document
kib = [int(r[2]) for r in rows]
def mean(xs): return sum(xs) / len(xs)
k = min(10, len(rows))
n = stats["documents"]
print()
print("| Measurement (per document) | elapsed | processor time |")
print("|---|---:|---:|")
print("| first batch (index empty) | %.1f us | %.1f us |" % (us[0], cpu[0]))
print("| last batch (index of %d) | %.1f us | %.1f us |" % (n - batch, us[-1], cpu[-1]))
print("| last / first batch | %.2fx | %.2fx |" % (us[-1] / us[0], cpu[-1] / cpu[0]))
print("| first %d batches, mean | %.1f us | %.1f us |" % (k, mean(us[:k]), mean(cpu[:k])))
print("| last %d batches, mean | %.1f us | %.1f us |" % (k, mean(us[-k:]), mean(cpu[-k:])))
print("| last / first %d batches (the index grew %dx; log2 %.1f) | %.2fx | %.2fx |"
      % (k, len(rows), math.log2(len(rows)), mean(us[-k:]) / mean(us[:k]), mean(cpu[-k:]) / mean(cpu[:k])))
worst = max(range(len(rows)), key=lambda i: us[i])
print("| slowest batch (%d: merges the largest segments) | %.1f us | %.1f us |" % (worst + 1, us[worst], cpu[worst]))
print("| all %d batches | %.1f us (%.0f documents/s) | %.1f us |" % (len(rows), mean(us), 1e6 / mean(us), mean(cpu)))
print("| dedup of one batch alone, for scale | %.1f us | %.1f us |" % (dedup_ns / 1000 / batch, dedup_cpu * 1e6 / batch))
print("| query of 10,000, half near-duplicates (%d matched) | %.1f us | %.1f us |"
      % (query_matched, query_ns / 1000 / 10000, query_cpu * 1e6 / 10000))
print()
print("- peak memory of index add: %d MiB at the first batch, %d MiB at the last, %d MiB at most; of the query %d MiB"
      % (kib[0] // 1024, kib[-1] // 1024, max(kib) // 1024, query_kib // 1024))
print("- query of one document: %.1f ms (best of 3; vorn-text --version takes %.1f ms), peak memory %d MiB"
      % (one_ns / 1e6, start_ns / 1e6, one_kib // 1024))
print("- disk: %d bytes for %d documents in %d segments: %.0f bytes/document"
      % (stats["bytes"], n, stats["segments"], stats["bytes"] / n))
PY
