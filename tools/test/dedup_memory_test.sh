#!/usr/bin/env bash
# vorn-text dedup within a memory budget: the same output at every budget
# (texts and generated fingerprints, tiny budgets forcing many runs), no
# temporary file left after success, failure or SIGTERM, a full temporary
# disk refused clearly. With "slow", floods of near-duplicates within a
# stated peak resident memory, at full size: 10,000 and 20,000 pairwise-
# similar pages, 20,000 pages sharing one band (hostile_test.sh runs smaller
# ones).
# Usage: dedup_memory_test.sh VORN_TEXT SAMPLES_DIR MAKE_FINGERPRINTS [slow]
set -u
tool=$(realpath "$1") samples=$2 gen=$(realpath "$3") mode=${4:-quick}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
spill=$tmp/spill
mkdir "$spill"

# Runs a command; its peak resident memory (KiB) goes to $tmp/peak.
peak() {
  /usr/bin/python3 -c '
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status if status >= 0 else 128 - status)' "$tmp/peak" "$@"
}
# Fails unless the last peak was at most BUDGET_MIB + 24 MiB (the program
# itself: code, stacks, the documents being read).
within() {  # BUDGET_MIB WHAT
  local kib
  kib=$(cat "$tmp/peak")
  [ "$kib" -le $((($1 + 24) * 1024)) ] || fail "$2: peak memory $((kib / 1024)) MiB, over $1 + 24 MiB"
  echo "$2: peak memory $((kib / 1024)) MiB (budget $1 MiB)"
}
empty_spill() { [ -z "$(ls -A "$spill")" ] || fail "$1: left in $spill: $(ls -A "$spill")"; }

if [ "$mode" = slow ]; then
  # Every pair of 10,000 similar pages (50 million pairs, 4.6 GB of output)
  # goes through a pipe; with clusters only, 20,000 cost 20,000 checks.
  "$gen" "$tmp/flood.bin" 10000 --flood 10000 || fail "generator"
  start=$SECONDS
  lines=$(peak "$tool" dedup --memory 256M --tmp "$spill" --fingerprints "$tmp/flood.bin" 2>"$tmp/err" | wc -l)
  within 256 "10,000 pairwise-similar pages, every pair ($((SECONDS - start)) s)"
  [ "$lines" -gt 49000000 ] || fail "flood pairs: $lines lines: $(cat "$tmp/err")"
  "$gen" "$tmp/flood.bin" 20000 --flood 20000 || fail "generator"
  start=$SECONDS
  peak "$tool" dedup --clusters-only --memory 64M --tmp "$spill" --fingerprints "$tmp/flood.bin" >"$tmp/out" 2>"$tmp/err" \
    || fail "clusters-only flood: $(cat "$tmp/err")"
  within 64 "20,000 pairwise-similar pages, clusters only ($((SECONDS - start)) s)"
  grep -q '"cluster":1,"size":20000' "$tmp/out" || fail "clusters-only flood: $(head -c 200 "$tmp/out")"
  # 20,000 pages equal in one band and unrelated otherwise: 2 * 10^8 checks.
  "$gen" "$tmp/band.bin" 20000 --one-band 20000 --copies 0 || fail "generator"
  for only in "" --clusters-only; do
    start=$SECONDS
    # shellcheck disable=SC2086
    peak "$tool" dedup $only --memory 64M --tmp "$spill" --fingerprints "$tmp/band.bin" >"$tmp/out" 2>"$tmp/err" \
      || fail "one band: $(cat "$tmp/err")"
    within 64 "20,000 pages sharing one band ${only:-with pairs} ($((SECONDS - start)) s)"
    grep -q "199990000 candidate pairs" "$tmp/err" || fail "one band: $(cat "$tmp/err")"
  done
  empty_spill "floods"
  echo "dedup floods ok"
  exit 0
fi

# --- The same output at every budget. A corpus of texts: near copies of
# the samples, unrelated pages and copies of those, one file given twice.
mkdir -p "$tmp/corpus/sub"
/usr/bin/python3 - "$samples" "$tmp/corpus" <<'PY'
import os, random, sys
samples, out = sys.argv[1], sys.argv[2]
random.seed(11)
base = open(os.path.join(samples, "harbour-a.txt")).read().split()
vocabulary = ["w%d" % i for i in range(3000)]
for i in range(400):
    if i % 5 == 0:
        words = [w if random.random() > 0.03 else random.choice(vocabulary) for w in base]
    else:
        words = [random.choice(vocabulary) for _ in range(200)]
    sub = "sub/" if i % 3 == 0 else ""
    open(os.path.join(out, "%s%03d.txt" % (sub, i)), "w").write(" ".join(words) + "\n")
PY
"$tool" dedup "$tmp/corpus" "$tmp/corpus/007.txt" >"$tmp/texts" 2>"$tmp/texts.err"
[ $? -eq 1 ] || fail "texts: $(cat "$tmp/texts.err")"
grep -q '"type":"pair"' "$tmp/texts" || fail "texts: no pairs"
for args in "--memory 64K" "--memory 200K --threads 1" "--memory 64K --format csv"; do
  # shellcheck disable=SC2086
  "$tool" dedup $args --tmp "$spill" "$tmp/corpus" "$tmp/corpus/007.txt" >"$tmp/out" 2>"$tmp/err"
  [ $? -eq 1 ] || fail "texts, $args: $(cat "$tmp/err")"
  grep -q "spilled to $spill" "$tmp/err" || fail "texts, $args: nothing spilled: $(tail -1 "$tmp/err")"
  want=$tmp/texts
  case $args in *csv*) "$tool" dedup --format csv "$tmp/corpus" "$tmp/corpus/007.txt" >"$tmp/want" 2>/dev/null; want=$tmp/want ;; esac
  cmp -s "$tmp/out" "$want" || fail "texts, $args: other output"
  diff <(grep -v '^vorn-text dedup: [0-9]* documents' "$tmp/err") \
       <(grep -v '^vorn-text dedup: [0-9]* documents' "$tmp/texts.err") >/dev/null || fail "texts, $args: other messages"
done
# --output FILE from a spilled search: the same bytes, renamed into place.
"$tool" dedup --memory 64K --tmp "$spill" --output "$tmp/texts.out" "$tmp/corpus" "$tmp/corpus/007.txt" 2>/dev/null
[ $? -eq 1 ] && cmp -s "$tmp/texts.out" "$tmp/texts" || fail "texts, --output"
empty_spill "texts"
# Clusters only: the same clusters, no pairs.
"$tool" dedup --clusters-only --memory 64K --tmp "$spill" "$tmp/corpus" >"$tmp/out" 2>/dev/null || fail "clusters only"
grep -v '"type":"pair"' "$tmp/texts" | cmp -s - "$tmp/out" || fail "clusters only: other clusters"

# Generated fingerprints: 30,000 with planted copies and a flood of 300.
"$gen" "$tmp/gen.bin" 30000 --flood 300 || fail "generator"
"$tool" dedup --fingerprints "$tmp/gen.bin" >"$tmp/gen" 2>/dev/null || fail "generated, in memory"
for args in "--memory 256K" "--memory 1M --threads 3"; do
  # shellcheck disable=SC2086
  "$tool" dedup $args --tmp "$spill" --fingerprints "$tmp/gen.bin" >"$tmp/out" 2>"$tmp/err" || fail "generated, $args"
  cmp -s "$tmp/out" "$tmp/gen" || fail "generated, $args: other output"
done
empty_spill "generated"

# --- Temporary files. An input that fails after thousands of records have
# been spilled (a file of a format version to come joined to it): exit 2,
# nothing left.
{ cat "$tmp/gen.bin"; printf 'VORNSIG9'; } >"$tmp/future.bin"
"$tool" dedup --memory 256K --tmp "$spill" --fingerprints "$tmp/future.bin" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 2 ] && [ ! -s "$tmp/out" ] && grep -q 'future.bin: .*format version "9"' "$tmp/err" \
  || fail "failing input: $(cat "$tmp/err")"
empty_spill "a failed run"
# SIGTERM while spilling: the files never had names, and the run ends as
# killed by the signal.
"$gen" "$tmp/big.bin" 100000 || fail "generator"
"$tool" dedup --memory 256K --tmp "$spill" --fingerprints "$tmp/big.bin" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 200); do
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$spill/" && break
  sleep 0.05
done
ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$spill/.*(deleted)" || fail "no unnamed temporary file seen in use"
empty_spill "a running search"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 143 ] || fail "SIGTERM: exit status $status"
empty_spill "SIGTERM"

# A directory that cannot be used, and bad sizes: exit 2 before any work.
for bad in "--tmp $tmp/missing" "--memory 1000" "--memory 12Q" "--memory -5M" "--memory"; do
  # shellcheck disable=SC2086
  "$tool" dedup $bad --fingerprints "$tmp/gen.bin" >"$tmp/out" 2>"$tmp/err"
  [ $? -eq 2 ] && [ ! -s "$tmp/out" ] && [ -s "$tmp/err" ] || fail "'$bad': $(cat "$tmp/err")"
done
grep -q "missing: cannot create a temporary file: No such file or directory" \
  <("$tool" dedup --tmp "$tmp/missing" "$samples" 2>&1) || fail "missing --tmp not named"

# A full temporary disk: a 1 MiB tmpfs where the system lets a mount
# namespace be made, else a file size limit of 1 MiB. No output appears,
# not even a part of --output FILE, and the message names the cause and
# what helps with it (not more memory).
full() {
  "$tool" dedup --memory 256K --tmp "$1" --output "$tmp/result" --fingerprints "$tmp/gen.bin" >"$tmp/out" 2>"$tmp/err"
  echo $? >"$tmp/status"
}
mkdir "$tmp/small"
if unshare --mount true 2>/dev/null; then
  export -f full
  export tool tmp
  unshare --mount bash -c 'mount -t tmpfs -o size=1m tmpfs "$tmp/small" && full "$tmp/small"' || fail "tmpfs"
  how="a 1 MiB tmpfs"
else
  (ulimit -f 1024; full "$tmp/small")
  how="a file size limit of 1 MiB"
fi
[ "$(cat "$tmp/status")" -eq 2 ] && [ ! -s "$tmp/out" ] && [ -z "$(find "$tmp" -maxdepth 1 -name '*result*')" ] &&
  grep -Eq "$tmp/small: cannot write a temporary file: (No space left on device \(the temporary directory is full: --tmp DIR chooses one with more room\)|File too large \(larger than the limit on file sizes: ulimit -f\))$" "$tmp/err" \
  || fail "full disk ($how): status $(cat "$tmp/status"): $(cat "$tmp/err")"
echo "full temporary disk ($how): exit 2, $(tail -1 "$tmp/err" | cut -c1-100)..."

echo "dedup memory ok"
