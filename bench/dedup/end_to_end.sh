#!/usr/bin/env bash
# A compressed JSON Lines corpus to a deduplicated compressed corpus, end to
# end, against fingerprinting the same texts alone (from the uncompressed
# file and from the zstd file): MB/s of text (the uncompressed JSON Lines)
# for each, their ratios, and peak memory. FAST_LEVEL (default -3) is the
# job's second --compression-level.
# Usage: bench/dedup/end_to_end.sh [VORN_TEXT [MIB [CACHE_DIR]]]  (default 2048 MiB)
# The corpus is the Brown corpus replicated with fresh edits (make_jsonl.py)
# and needs about MIB/3 MiB of disk for the zstd file, plus MIB for the
# uncompressed baseline's input; while it runs, about MIB more in $TMPDIR
# (the kept records decoded). Generating it takes minutes: with CACHE_DIR
# both files are kept there (as corpus-MIB.jsonl[.zst]) and reused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:-$root/build/default/tools/vorn-text}
mib=${2:-2048}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus=${3:-$work}/corpus-$mib.jsonl

if [ ! -s "$corpus" ] || [ ! -s "$corpus.zst" ]; then
  corpora=$("$root/scripts/fetch-corpora.sh")
  /usr/bin/python3 "$here/make_jsonl.py" "$corpora/brown" --bytes $((mib << 20)) | zstd -q -T0 -f -o "$corpus.zst.part"
  zstd -q -dc "$corpus.zst.part" >"$corpus.part"
  mv "$corpus.part" "$corpus" && mv "$corpus.zst.part" "$corpus.zst"
fi
bytes=$(stat -c %s "$corpus")
echo "corpus: $((bytes >> 20)) MiB of JSON Lines, $(($(stat -c %s "$corpus.zst") >> 20)) MiB as zstd; $(nproc) cores"

run() {  # NAME ARGS...: wall and processor seconds and peak memory of `vorn-text ARGS`
  local name=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/$name.time" "$tool" "$@" 2>"$work/$name.err" || {
    local s=$?
    [ $s -eq 1 ] || { cat "$work/$name.err"; exit 1; }
  }
  read -r secs kib user sys <"$work/$name.time"
  echo "$name: $(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1048576 / s }') MB/s, $secs s" \
    "($user s user, $sys s system), peak memory $((kib >> 10)) MiB"
}

# Both files read once before anything is timed, so that no run pays for
# the disk and the others for the page cache.
cat "$corpus" "$corpus.zst" >/dev/null

# The baselines: the texts fingerprinted, the fingerprints thrown away, from
# the uncompressed file and from the zstd file the job reads.
run fingerprint fingerprint --format binary --jsonl "$corpus" --output /dev/null
run fingerprint-zst fingerprint --format binary --jsonl "$corpus.zst" --output /dev/null
# The whole job: decompress, parse, fingerprint, search, choose survivors,
# decompress again and write the kept records compressed; at the default
# level and at a fast one.
fast=${FAST_LEVEL:--3}
for level in default "$fast"; do
  name=dedup-$level
  [ "$level" = default ] && levels=() || levels=(--compression-level "$level")
  run "$name" dedup --jsonl "$corpus.zst" --keep quality --write-kept "$work/kept-$level.jsonl.zst" \
    --write-removed "$work/removed.jsonl.zst" --output "$work/clusters.jsonl" --tmp "$work" "${levels[@]}"
  grep -E "documents kept|fingerprinted in" "$work/$name.err" | sed 's/^vorn-text dedup: /  /'
done
ratio() {  # BASELINE JOB AWK-EXPRESSION over the fields of their .time files
  awk -v a="$(awk "{ print $3 }" "$work/$1.time")" -v b="$(awk "{ print $3 }" "$work/$2.time")" \
    'BEGIN { printf "%.2f", a / b }'
}
# On a machine shared with other work the wall-clock ratio understates the
# job (its serial steps wait longer for a core): processor time is beside it.
for level in default "$fast"; do
  for base in fingerprint fingerprint-zst; do
    echo "ratio: the job at level $level runs at $(ratio $base dedup-$level '$1')x the MB/s of $base" \
      "($(ratio $base dedup-$level '$3 + $4')x by processor time; target 0.7x)"
  done
done
# What zstd itself costs here, the floor under the whole job's extra work:
# decoding the input once and encoding the kept records.
/usr/bin/time -f '%U %S' -o "$work/decode.time" zstd -q -dc "$corpus.zst" >/dev/null
cpu() { awk '{ printf "%.1f", $1 + $2 }' "$1"; }
zstd -q -dc "$work/kept-default.jsonl.zst" >"$work/kept.jsonl"
encoded=""
for level in 1 "$fast"; do
  [ "$level" -lt 0 ] && flag=--fast=${level#-} || flag=-$level
  /usr/bin/time -f '%U %S' -o "$work/encode.time" zstd -q "$flag" -T0 -c "$work/kept.jsonl" >/dev/null
  encoded="$encoded, at level $level $(cpu "$work/encode.time") s"
done
echo "zstd alone: decoding the input $(cpu "$work/decode.time") s; encoding the kept records${encoded#,}" \
  "(processor time); fingerprinting $(cpu <(cut -d' ' -f3- "$work/fingerprint.time")) s"
echo "kept output $(($(stat -c %s "$work/kept-default.jsonl.zst") >> 20)) MiB at the default level," \
  "$(($(stat -c %s "$work/kept-$fast.jsonl.zst") >> 20)) MiB at $fast"
cmp -s "$work/kept.jsonl" <(zstd -q -dc "$work/kept-$fast.jsonl.zst") || { echo "the kept outputs differ"; exit 1; }
kept=$(wc -l <"$work/kept.jsonl") removed=$(zstd -q -dc "$work/removed.jsonl.zst" | wc -l)
echo "kept $kept + removed $removed of $(wc -l <"$corpus") records"
