#!/usr/bin/env bash
# vorn-text dedup on the Brown corpus with planted near-duplicates: documents
# per second, peak memory, and recall and precision against the pairs' true
# shingle Jaccard similarity; then the same from stored fingerprints, and the
# banded search against verifying every pair that shares a lane; then pairs
# judged by the estimate against pairs verified by true similarity
# (--verify exact) at several thresholds, with the cost of each.
# Usage: bench/dedup/run.sh [VORN_TEXT [THRESHOLD]]
# Without a path it uses the default build (cmake --build --preset default);
# without a threshold, dedup's default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:-$root/build/default/tools/vorn-text}
# dedup's own default unless one is given, read back from its choices.
threshold=${2:-$("$tool" dedup "$root/tools/samples" 2>&1 >/dev/null | sed -n 's/^vorn-text dedup: threshold \([0-9.]*\):.*/\1/p')}
[ -n "$threshold" ] || { echo "run.sh: cannot tell vorn-text dedup's default threshold" >&2; exit 1; }
corpora=$("$root/scripts/fetch-corpora.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_planted.py" "$corpora/brown" "$work/corpus" --seed 8 2>&1
docs="$work/corpus/docs"
bytes=$(cat "$docs"/*/* | wc -c)

# The best of five runs; peak resident memory from the kernel's accounting.
measure() {  # NAME ARGS...: runs `vorn-text dedup ARGS`, output in $work/NAME.out
  local name=$1 best=0 rate mem
  shift
  for round in 1 2 3 4 5; do
    /usr/bin/time -f '%M' -o "$work/$name.mem" "$tool" dedup --threshold "$threshold" "$@" \
      >"$work/$name.out" 2>"$work/$name.err"
    rate=$(sed -n 's/.*fingerprinted in [0-9.]* s (\([0-9]*\) documents\/s).*/\1/p' "$work/$name.err")
    if [ "$rate" -gt "$best" ]; then best=$rate; fi
  done
  mem=$(tail -1 "$work/$name.mem")
  echo "$name: $best documents/s (best of 5), peak memory $((mem / 1024)) MiB"
  sed -n 's/^vorn-text dedup: \(.*\) fingerprinted in .*; \([0-9]* candidate.*\)/  \1; \2/p' "$work/$name.err"
}

echo "corpus: $(find "$docs" -type f | wc -l) documents, $((bytes / 1024)) KiB of text; threshold $threshold"
measure texts "$docs"
grep '^vorn-text dedup: threshold' "$work/texts.err" | sed 's/^vorn-text dedup: /banding: /'
"$tool" fingerprint --format binary "$docs" >"$work/index.bin"
echo "stored fingerprints: $(($(wc -c <"$work/index.bin") / 1024)) KiB"
measure stored --fingerprints "$work/index.bin"
cmp -s "$work/texts.out" "$work/stored.out" || { echo "stored fingerprints gave other pairs"; exit 1; }

# The same index 120 times over (lanes of each copy xor-ed with its own
# constant): memory per document of the index, and the search at scale.
python3 "$here/replicate_index.py" "$work/index.bin" "$work/large.bin" 120
measure large --fingerprints "$work/large.bin"
rm -f "$work/large.bin" "$work/large.out"

# Every pair that shares a lane verified (128 bands of one row): what the
# banding may have lost.
"$tool" dedup --threshold "$threshold" --bands 128 --rows 1 "$docs" >"$work/all.out" 2>/dev/null
banded=$(grep -c '"type":"pair"' "$work/texts.out" || true)
all=$(grep -c '"type":"pair"' "$work/all.out" || true)
echo "banded search found $banded of the $all pairs that verifying every lane-sharing pair finds"
echo
python3 "$here/score.py" "$work/corpus" "$work/texts.out" "$threshold"

# What another threshold would trade, judged against true similarity at that
# threshold and at the one above: the 128-lane estimate decides pairs close
# to the threshold by chance, so it does best where few pairs lie.
echo
echo "dedup threshold T -> recall, precision against true similarity >= T | >= $threshold"
for other in 0.55 0.60 0.65 0.70 0.75 0.80 0.85; do
  "$tool" dedup --threshold "$other" "$docs" >"$work/other.out" 2>/dev/null
  own=$(python3 "$here/score.py" "$work/corpus" "$work/other.out" "$other" --brief | sed 's/^RESULT //; s/ far_.*//')
  fixed=$(python3 "$here/score.py" "$work/corpus" "$work/other.out" "$other" --truth "$threshold" --brief |
    sed 's/^RESULT //; s/ far_.*//')
  printf '  %s: %s | %s\n' "$other" "$own" "$fixed"
done

# Verified by true similarity against judged by the estimate: recall and
# precision at each threshold, and what each costs (best of three runs).
echo
echo "threshold mode      recall  precision  documents/s  peak memory"
for t in 0.5 0.65 0.8 0.9; do
  for mode in estimate exact; do
    best=0
    for round in 1 2 3; do
      /usr/bin/time -f '%M' -o "$work/verify.mem" "$tool" dedup --threshold "$t" --verify "$mode" "$docs" \
        >"$work/verify.out" 2>"$work/verify.err"
      rate=$(sed -n 's/.*fingerprinted in [0-9.]* s (\([0-9]*\) documents\/s).*/\1/p' "$work/verify.err")
      if [ "$rate" -gt "$best" ]; then best=$rate; fi
    done
    mem=$(tail -1 "$work/verify.mem")
    read -r recall precision < <(python3 "$here/score.py" "$work/corpus" "$work/verify.out" "$t" --brief |
      sed 's/^RESULT recall=\([0-9.]*\) precision=\([0-9.]*\).*/\1 \2/')
    printf '%-9s %-9s %-7s %-10s %11s  %s MiB\n' "$t" "$mode" "$recall" "$precision" "$best" "$((mem / 1024))"
  done
done
