#!/usr/bin/env bash
# vorn-text dedup at scale: N synthetic stored fingerprints (default ten
# million, from make_fingerprints) searched within a memory budget (default
# 1G), beside the in-memory search of run.sh's 102,000-document case:
# documents per second of each and their ratio, peak resident memory, disk
# spilled; and, on a subset of the same documents, the spilled search's
# output compared with the in-memory one.
# Usage: bench/dedup/scale.sh [BUILD_DIR [N [MEMORY]]]
# Without a build directory it uses the default build. The fingerprints and
# the spill need about 2.8 KB of disk per document in $TMPDIR (or /tmp),
# checked first; everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
n=${2:-10000000}
memory=${3:-1G}
tool=$build/tools/vorn-text
gen=$build/tests/support/make_fingerprints
subset=500000
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

need_kib=$((n * 2800 / 1024 + 4 * 1024 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "scale.sh: $((need_kib / 1048576)) GiB of free disk needed in $work, $((free_kib / 1048576)) GiB free" >&2
  exit 1
fi

# dedup ARGS... as NAME: wall seconds and peak resident memory (KiB) in
# $work/NAME.time, output in NAME.out, summary in NAME.err.
run() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/$name.time" "$tool" dedup --tmp "$work" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    { echo "scale.sh: $name failed: $(tail -2 "$work/$name.err")" >&2; exit 1; }
}
seconds() { awk '{ print $1 }' "$work/$1.time"; }
peak_mib() { awk '{ printf "%.0f", $2 / 1024 }' "$work/$1.time"; }
rate() { awk -v n="$2" -v s="$(seconds "$1")" 'BEGIN { printf "%.0f", n / s }'; }
summary() { sed -n 's/^vorn-text dedup: [0-9]* documents .* s (\([0-9]*\) documents\/s); \(.*\)/  \2/p' "$work/$1.err"; }

# The in-memory case of run.sh: the planted Brown corpus, fingerprinted and
# replicated to 102,000 stored fingerprints; the best of three runs.
corpora=$("$root/scripts/fetch-corpora.sh")
python3 "$here/make_planted.py" "$corpora/brown" "$work/corpus" --seed 8 >/dev/null 2>&1
"$tool" fingerprint --format binary "$work/corpus/docs" >"$work/index.bin"
python3 "$here/replicate_index.py" "$work/index.bin" "$work/small.bin" 120
best=""
for round in 1 2 3; do
  run "memory$round" --fingerprints "$work/small.bin"
  if [ -z "$best" ] || awk -v a="$(seconds "memory$round")" -v b="$(seconds "$best")" 'BEGIN { exit !(a < b) }'; then
    best=memory$round
  fi
done
small=$(sed -n 's/^vorn-text dedup: \([0-9]*\) documents .*/\1/p' "$work/$best.err")
base_rate=$(rate "$best" "$small")
echo "in memory, $small stored fingerprints (run.sh's case): $(seconds "$best") s, $base_rate documents/s (best of 3), peak memory $(peak_mib "$best") MiB"
summary "$best"

# The spilled search on a prefix of the synthetic documents, against the
# same documents in memory.
"$gen" "$work/subset.bin" "$subset"
run subset-memory --fingerprints "$work/subset.bin" --memory 16G
run subset-spilled --fingerprints "$work/subset.bin" --memory 64M
if cmp -s "$work/subset-memory.out" "$work/subset-spilled.out"; then same=identical; else same=DIFFERENT; fi
echo "$subset synthetic fingerprints: in memory $(rate subset-memory "$subset") documents/s," \
  "within --memory 64M $(rate subset-spilled "$subset") documents/s; output $same" \
  "($(grep -c '"type":"cluster"' "$work/subset-memory.out") clusters, $(grep -c '"type":"pair"' "$work/subset-memory.out") pairs)"
rm -f "$work"/subset*

# The large run.
start=$SECONDS
"$gen" "$work/large.bin" "$n"
echo "$n synthetic fingerprints: $(($(stat -c %s "$work/large.bin") / 1048576)) MiB written in $((SECONDS - start)) s"
run large --fingerprints "$work/large.bin" --memory "$memory"
large_rate=$(rate large "$n")
peak=$(peak_mib large)
echo "within --memory $memory: $(seconds large) s, $large_rate documents/s, peak memory $peak MiB"
summary large
awk -v a="$large_rate" -v b="$base_rate" -v p="$peak" -v m="$memory" 'BEGIN {
  printf "per document: %.2fx the in-memory rate (at least 0.5x wanted)\n", a / b
  split("K M G T", u, " "); v = m + 0; s = substr(m, length(m)); f = 1
  for (i = 1; i <= 4; i++) if (toupper(s) == u[i]) f = 1024 ^ (i - 2)
  printf "peak memory: %.2fx the budget of %s (at most 1.1x wanted)\n", p / (v * f), m
}'
