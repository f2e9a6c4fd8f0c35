#!/usr/bin/env bash
# Runs fuzz targets of the fuzz preset's build for a bounded time each, one
# after the other: fuzz/run.sh SECONDS [TARGET...]  (SECONDS for each
# target; TARGET: the library's fingerprint, nfc, utf8, jaccard, segment and
# the engine's readers json, quoting, stored, documents, damage,
# shingle_sets; all eleven when none is given). New inputs go to a scratch corpus under
# build/fuzz-work/, seeded from the committed fuzz/corpus/TARGET/, with
# fuzz/TARGET.dict where there is one; a crash, leak, timeout or failed check
# leaves its input in build/fuzz-work/ and makes this script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(fingerprint nfc utf8 jaccard segment json quoting stored documents damage shingle_sets)
usage="usage: fuzz/run.sh SECONDS [TARGET...]  (SECONDS for each; TARGET: ${all[*]})"
seconds=${1:?$usage}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "unknown target $t; $usage" >&2; exit 2; }
done

for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "missing $bin: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 2; }
  work=build/fuzz-work/$t
  mkdir -p "$work/corpus"
  echo "-- fuzz_$t for ${seconds}s"
  # -timeout: an input that takes 10 s is a hang; 8 KiB inputs hold runs of
  # marks long enough for the ordering's long-run path.
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 "${dict[@]}" \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$t" \
    > "$work/log" 2>&1 || { tail -n 60 "$work/log"; echo "fuzz_$t failed; input in $work/" >&2; exit 1; }
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$work/log" || true
done
