#!/usr/bin/env bash
# Every core busy: vorn-text's engine at 1, 2, 4, ... threads up to the CPUs
# this process may use (its affinity mask), and at its default thread
# count, beside the library's own throughput on the same texts from memory
# on as many threads (library_rate, a C program over the public interface).
# For `fingerprint --jsonl`, `dedup --jsonl`, `dedup --fingerprints` and the
# end-to-end job (JSON Lines as zstd to the kept corpus as zstd, as
# end_to_end.sh runs it; beside fingerprinting the same .zst), each line
# gives MB/s of its input and documents/s, the ratio to the library's
# documents/s, voluntary context switches per document and the CPUs in use
# (user and system time over wall time), the best of two runs. Then the
# targets, at all the CPUs, and the load average before and after (the
# machine may be shared: the ratios are taken within one run, and context
# switches per document do not depend on the load).
# Usage: bench/dedup/cores.sh [BUILD_DIR] [--mib N] [--large]
#   BUILD_DIR  default build/default (vorn-text, library_rate, make_fingerprints)
#   --mib N    JSON Lines made from the Brown corpus (default 512)
#   --large    also ten million stored fingerprints within --memory 1G at
#              all CPUs and at 2 (scale.sh's case: 28 GB of disk in $TMPDIR),
#              the outputs compared
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/default
mib=512 large=""
while [ $# -gt 0 ]; do
  case $1 in
    --mib) mib=$2; shift ;;
    --large) large=1 ;;
    *) build=$1 ;;
  esac
  shift
done
tool=$build/tools/vorn-text lib=$build/bench/dedup/library_rate gen=$build/tests/support/make_fingerprints
for f in "$tool" "$lib" "$gen"; do
  [ -x "$f" ] || { echo "cores.sh: $f is missing: build it first (cmake --build --preset default)" >&2; exit 1; }
done
# The zstd program makes the compressed corpus (Debian's zstd package).
if ! command -v zstd >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -q zstd >/dev/null; elif sudo -n true 2>/dev/null; then sudo apt-get install -y -q zstd >/dev/null; fi
fi
command -v zstd >/dev/null || { echo "cores.sh: the zstd program is needed (apt-get install zstd)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cores.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpus=$(nproc)
counts=()
for ((t = 1; t < cpus; t *= 2)); do counts+=("$t"); done
counts+=("$cpus")

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $cpus CPUs in the affinity mask; $(date -u +%Y-%m-%d)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The corpus: Brown documents with fresh edits, as JSON Lines, its texts
# for the library, as zstd (one frame, as zstd -T0 writes it), and its
# stored fingerprints.
corpora=$("$root/scripts/fetch-corpora.sh")
/usr/bin/python3 "$here/make_jsonl.py" "$corpora/brown" --bytes $((mib << 20)) >"$work/corpus.jsonl" 2>/dev/null
/usr/bin/python3 - "$work/corpus.jsonl" "$work/texts.bin" <<'PY'
import json, struct, sys
with open(sys.argv[1], encoding="utf-8") as f, open(sys.argv[2], "wb") as out:
    for line in f:
        text = json.loads(line)["text"].encode("utf-8", "surrogatepass")
        out.write(struct.pack("<Q", len(text)) + text)
PY
zstd -q -T0 "$work/corpus.jsonl" -o "$work/corpus.jsonl.zst"
"$tool" fingerprint --format binary --jsonl "$work/corpus.jsonl" --output "$work/corpus.bin"
docs=$(wc -l <"$work/corpus.jsonl")
echo "corpus: $docs documents, $(($(stat -c %s "$work/corpus.jsonl") >> 20)) MiB of JSON Lines," \
  "$(($(stat -c %s "$work/corpus.jsonl.zst") >> 20)) MiB as zstd, $(($(stat -c %s "$work/corpus.bin") >> 20)) MiB of fingerprints"
cat "$work"/corpus.* >/dev/null  # in the page cache before anything is timed

# timed OUT ERR COMMAND...: "wall user system voluntary-switches" of the
# command (the child's own accounting, its threads included) into OUT.
timed() {
  /usr/bin/python3 - "$@" <<'PY'
import resource, subprocess, sys, time
out, err, command = sys.argv[1], sys.argv[2], sys.argv[3:]
start = time.perf_counter()
status = subprocess.call(command, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
wall = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
open(out, "w").write("%.6f %.6f %.6f %d\n" % (wall, usage.ru_utime, usage.ru_stime, usage.ru_nvcsw))
sys.exit(status)
PY
}
# run NAME INPUT THREADS ARGS...: `vorn-text ARGS` (with --threads unless
# THREADS is "default"), the better of two runs, into $work/NAME.THREADS:
# "wall user system voluntary-switches input-bytes".
run() {
  local name=$1 input=$2 threads=$3
  shift 3
  local flag=()
  [ "$threads" = default ] || flag=(--threads "$threads")
  local best=""
  for round in 1 2; do
    timed "$work/time" "$work/err" "$tool" "$@" "${flag[@]}" || {
      local s=$?
      [ $s -eq 1 ] || { echo "cores.sh: $name failed ($s): $(tail -2 "$work/err")" >&2; exit 1; }
    }
    if [ -z "$best" ] || awk -v a="$(cut -d' ' -f1 "$work/time")" -v b="$(cut -d' ' -f1 <<<"$best")" 'BEGIN { exit !(a < b) }'; then
      best=$(cat "$work/time")
    fi
  done
  echo "$best $(stat -c %s "$input")" >"$work/$name.$threads"
}
# The library on THREADS threads: documents/s into $work/library.THREADS.
library() {
  "$lib" "$work/texts.bin" "$1" 1 | awk '{ printf "%.0f\n", $1 / $3 }' >"$work/library.$1"
}
docs_per_s() { awk -v n="$docs" '{ printf "%.0f", n / $1 }' "$work/$1"; }

commands=(fingerprint dedup stored e2e e2e_base)
measure() {  # THREADS
  local t=$1 out=$work
  run fingerprint "$work/corpus.jsonl" "$t" fingerprint --jsonl "$work/corpus.jsonl" --output /dev/null
  run dedup "$work/corpus.jsonl" "$t" dedup --jsonl "$work/corpus.jsonl" --output /dev/null
  run stored "$work/corpus.bin" "$t" dedup --fingerprints "$work/corpus.bin" --output /dev/null
  # (MB/s of the end-to-end runs are of the uncompressed text, as in end_to_end.sh.)
  run e2e_base "$work/corpus.jsonl" "$t" fingerprint --format binary --jsonl "$work/corpus.jsonl.zst" \
    --output /dev/null
  run e2e "$work/corpus.jsonl" "$t" dedup --jsonl "$work/corpus.jsonl.zst" --keep quality \
    --write-kept "$out/kept.jsonl.zst" --write-removed "$out/removed.jsonl.zst" --output "$out/clusters.jsonl" \
    --tmp "$work"
}
for t in "${counts[@]}"; do
  measure "$t"
  library "$t"
done
measure default

label() {
  case $1 in
    fingerprint) echo "fingerprint --jsonl" ;;
    dedup) echo "dedup --jsonl" ;;
    stored) echo "dedup --fingerprints" ;;
    e2e) echo "end to end (zstd)" ;;
    e2e_base) echo "fingerprint the .zst" ;;
  esac
}
printf '\n%-22s %8s %9s %12s %12s %7s %9s %6s\n' command threads "MB/s" "documents/s" "library d/s" ratio "vcs/doc" CPUs
for c in "${commands[@]}"; do
  for t in "${counts[@]}" default; do
    lib_rate=$(cat "$work/library.${t/default/$cpus}")
    awk -v name="$(label "$c")" -v t="$t" -v n="$docs" -v lib="$lib_rate" '{
      printf "%-22s %8s %9.0f %12.0f %12.0f %7.2f %9.4f %6.1f\n", name, t, $5 / 1e6 / $1, n / $1, lib, n / $1 / lib,
        $4 / n, ($2 + $3) / $1 }' "$work/$c.$t"
  done
done

# The targets, at all the CPUs.
echo
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b ? "met" : "NOT met") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
lib_all=$(cat "$work/library.$cpus")
fp=$(docs_per_s "fingerprint.$cpus") dd=$(docs_per_s "dedup.$cpus")
echo "fingerprint --jsonl at $cpus threads: $(ratio "$fp" "$lib_all")x the library (target 0.75x: $(verdict "$(ratio "$fp" "$lib_all")" 0.75))"
echo "dedup --jsonl at $cpus threads: $(ratio "$dd" "$lib_all")x the library (target 0.6x: $(verdict "$(ratio "$dd" "$lib_all")" 0.6))"
worst=$(for c in "${commands[@]}"; do awk -v n="$docs" '{ print $4 / n }' "$work/$c.$cpus"; done | sort -g | tail -1)
echo "voluntary context switches per document at $cpus threads, the most of any command: $worst" \
  "(target below 0.05: $(awk -v w="$worst" 'BEGIN { print (w < 0.05 ? "met" : "NOT met") }'))"
for c in "${commands[@]}"; do
  best=$(for t in "${counts[@]}"; do docs_per_s "$c.$t"; echo; done | sort -n | tail -1)
  r=$(ratio "$(docs_per_s "$c.default")" "$best")
  echo "$(label "$c"): the default thread count at ${r}x the best (target 0.9x: $(verdict "$r" 0.9))"
done
r=$(ratio "$(docs_per_s "e2e.$cpus")" "$(docs_per_s "e2e_base.$cpus")")
echo "end to end at $cpus threads: ${r}x fingerprinting the same .zst (target 0.8x: $(verdict "$r" 0.8))"

if [ -n "$large" ]; then
  n=10000000
  need_kib=$((n * 2800 / 1024 + 4 * 1024 * 1024))
  free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free_kib" -lt "$need_kib" ]; then
    echo "cores.sh: --large needs $((need_kib / 1048576)) GiB of free disk in $work" >&2
    exit 1
  fi
  "$gen" "$work/large.bin" "$n"
  rm -f "$work"/corpus.* "$work/texts.bin"
  for t in "$cpus" 2; do
    timed "$work/large.time.$t" "$work/large.err.$t" "$tool" dedup --fingerprints "$work/large.bin" \
      --memory 1G --tmp "$work" --threads "$t" --output "$work/large.out.$t"
    read -r secs user sys vcs <"$work/large.time.$t"
    echo "dedup --fingerprints of $n within --memory 1G at $t threads: $secs s, CPUs in use" \
      "$(awk -v u="$user" -v s="$sys" -v w="$secs" 'BEGIN { printf "%.1f", (u + s) / w }'), $vcs voluntary switches;" \
      "$(sed -n 's/.*(search \([0-9.]*\) s.*/search \1 s/p' "$work/large.err.$t")"
  done
  cmp -s "$work/large.out.$cpus" "$work/large.out.2" && same=identical || same=DIFFERENT
  r=$(ratio "$(cut -d' ' -f1 "$work/large.time.2")" "$(cut -d' ' -f1 "$work/large.time.$cpus")")
  echo "ten million at $cpus threads: ${r}x the speed at 2 (target at least 1: $(verdict "$r" 1)); output $same"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
