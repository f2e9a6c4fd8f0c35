#!/usr/bin/env bash
# A compressed JSON Lines corpus to a deduplicated compressed corpus, end to
# end, against fingerprinting the same texts alone: MB/s of text (the
# uncompressed JSON Lines) for each, their ratio, and peak memory.
# Usage: bench/dedup/end_to_end.sh [VORN_TEXT [MIB]]  (default 2048 MiB)
# The corpus is the Brown corpus replicated with fresh edits (make_jsonl.py)
# and needs about MIB/3 MiB of disk for the zstd file, plus MIB for the
# uncompressed baseline's input.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:-$root/build/default/tools/vorn-text}
mib=${2:-2048}
corpora=$("$root/scripts/fetch-corpora.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 "$here/make_jsonl.py" "$corpora/brown" --bytes $((mib << 20)) | zstd -q -T0 -o "$work/corpus.jsonl.zst"
zstd -q -dc "$work/corpus.jsonl.zst" >"$work/corpus.jsonl"
bytes=$(stat -c %s "$work/corpus.jsonl")
echo "corpus: $((bytes >> 20)) MiB of JSON Lines, $(($(stat -c %s "$work/corpus.jsonl.zst") >> 20)) MiB as zstd; $(nproc) cores"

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
run fingerprint fingerprint --format binary --jsonl "$work/corpus.jsonl" --output /dev/null
# The whole job: decompress, parse, fingerprint, search, choose survivors,
# read the input again and write the kept records compressed.
run dedup dedup --jsonl "$work/corpus.jsonl.zst" --keep quality --write-kept "$work/kept.jsonl.zst" \
  --write-removed "$work/removed.jsonl.zst" --output "$work/clusters.jsonl"
grep -E "documents kept|fingerprinted in" "$work/dedup.err" | sed 's/^vorn-text dedup: /  /'
ratio() {  # AWK-EXPRESSION over the fields of a .time file
  awk -v a="$(awk "{ print $1 }" "$work/fingerprint.time")" -v b="$(awk "{ print $1 }" "$work/dedup.time")" \
    'BEGIN { printf "%.2f", a / b }'
}
# On a machine shared with other work the wall-clock ratio understates the
# job (its serial steps wait longer for a core): processor time is beside it.
echo "ratio: the whole job runs at $(ratio '$1')x the MB/s of fingerprinting alone" \
  "($(ratio '$3 + $4')x by processor time)"
kept=$(zstd -q -dc "$work/kept.jsonl.zst" | wc -l) removed=$(zstd -q -dc "$work/removed.jsonl.zst" | wc -l)
echo "kept $kept + removed $removed of $(wc -l <"$work/corpus.jsonl") records"
