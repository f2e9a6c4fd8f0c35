#!/usr/bin/env bash
# A compressed JSON Lines corpus to a deduplicated compressed corpus, end to
# end, against fingerprinting the same texts alone: MB/s of text (the
# uncompressed JSON Lines) for each, their ratio, and peak memory.
# Usage: bench/dedup/end_to_end.sh [VORN_TEXT [MIB [CACHE_DIR]]]  (default 2048 MiB)
# The corpus is the Brown corpus replicated with fresh edits (make_jsonl.py)
# and needs about MIB/3 MiB of disk for the zstd file, plus MIB for the
# uncompressed baseline's input. Generating it takes minutes: with CACHE_DIR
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

# The baseline: the texts fingerprinted from the uncompressed file, the
# fingerprints thrown away.
run fingerprint fingerprint --format binary --jsonl "$corpus" --output /dev/null
# The whole job: decompress, parse, fingerprint, search, choose survivors,
# read the input again and write the kept records compressed.
run dedup dedup --jsonl "$corpus.zst" --keep quality --write-kept "$work/kept.jsonl.zst" \
  --write-removed "$work/removed.jsonl.zst" --output "$work/clusters.jsonl"
grep -E "documents kept|fingerprinted in" "$work/dedup.err" | sed 's/^vorn-text dedup: /  /'
ratio() {  # AWK-EXPRESSION over the fields of a .time file
  awk -v a="$(awk "{ print $1 }" "$work/fingerprint.time")" -v b="$(awk "{ print $1 }" "$work/dedup.time")" \
    'BEGIN { printf "%.2f", a / b }'
}
# On a machine shared with other work the wall-clock ratio understates the
# job (its serial steps wait longer for a core): processor time is beside it.
echo "ratio: the whole job runs at $(ratio '$1')x the MB/s of fingerprinting alone" \
  "($(ratio '$3 + $4')x by processor time; target 0.7x); peak memory $(($(awk '{ print $2 }' "$work/dedup.time") >> 10)) MiB"
# What zstd itself costs here, the floor under the whole job's extra work:
# decoding the input once and encoding the kept records (the job does the
# first twice, once to fingerprint, once to copy the kept records).
/usr/bin/time -f '%U %S' -o "$work/decode.time" zstd -q -dc "$corpus.zst" >/dev/null
zstd -q -dc "$work/kept.jsonl.zst" | /usr/bin/time -f '%U %S' -o "$work/encode.time" zstd -q -1 -T0 -c >/dev/null
cpu() { awk '{ printf "%.1f", $1 + $2 }' "$1"; }
echo "zstd alone: decoding the input $(cpu "$work/decode.time") s, encoding the kept records at level 1" \
  "$(cpu "$work/encode.time") s of processor time; fingerprinting $(cpu <(cut -d' ' -f3- "$work/fingerprint.time")) s"
kept=$(zstd -q -dc "$work/kept.jsonl.zst" | wc -l) removed=$(zstd -q -dc "$work/removed.jsonl.zst" | wc -l)
echo "kept $kept + removed $removed of $(wc -l <"$corpus") records"
