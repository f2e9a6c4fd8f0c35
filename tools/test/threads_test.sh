#!/usr/bin/env bash
# The same bytes at every thread count: fingerprint (both formats), dedup of
# JSON Lines (clusters, kept and removed records) and dedup of stored
# fingerprints, with --threads 1, 2 and 7 and the default, over one corpus
# read plain, as gzip and as zstd in many frames (cut mid-line, decoded a
# frame to a thread): thousands of short documents, a few longer than a
# block, and documents skipped for bad UTF-8, bad JSON, a missing text and
# the size limit, among blank lines, with no line feed at the end; and a
# directory of files; and segmented texts. Every output and every message
# naming a skipped document is compared with --threads 1's, and the outputs
# of one thread but the segmented ones with the digests of the engine that
# handed over a document at a time.
# Usage: threads_test.sh VORN_TEXT
set -u
tool=$(realpath "$1")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1
command -v zstd >/dev/null && command -v gzip >/dev/null || fail "the zstd and gzip programs are needed"

/usr/bin/python3 - <<'PY'
import json, os, random
random.seed(28)
words = ["harbour", "diesel", "tide", "crane", "quay", "north", "ferry", "cargo", "night", "pilot", "grain", "steel"]
def text(n):
    return " ".join(random.choice(words) + str(random.randrange(50)) for _ in range(n))
lines = []
base = [text(random.randrange(5, 60)) for _ in range(300)]
for i in range(4000):
    t = base[i % 300] if i % 7 else text(random.randrange(3, 40))
    if i % 11 == 0:
        t = t.replace("tide", "ebb", 1)
    lines.append(json.dumps({"id": "d%d" % i, "text": t, "quality": random.randrange(100)}).encode())
    if i % 500 == 250:
        lines.append(b"")
        lines.append(b"   \t")
for i in (900, 2100, 3300):  # longer than a block (1 MiB), the second past the limit
    lines[i] = json.dumps({"id": "long%d" % i, "text": text(200000 if i != 2100 else 300000)}).encode()
lines[10] = b'{"id": "bad-utf8", "text": "caf\xe9 au lait"}'
lines[20] = b'{"id": "bad-json", "text": "unterminated}'
lines[30] = b'{"id": "no-text", "body": "elsewhere"}'
lines[40] = b'{"id": 40, "text": "\\udc80 escaped byte"}'
open("corpus.jsonl", "wb").write(b"\n".join(lines))  # no line feed after the last
os.mkdir("dir")
for i in range(300):
    name = "dir/%03d.txt" % i
    open(name, "wb").write(b"\xff\xfe not UTF-8" if i == 7 else (base[i] + "\n").encode())
PY
gzip -c corpus.jsonl >corpus.jsonl.gz
# Frames cut at arbitrary bytes, joined: one zstd file of many frames.
split -b 300000 corpus.jsonl piece.
for p in piece.*; do zstd -q -c "$p"; done >corpus.jsonl.zst
rm piece.*
frames=$(zstd -lv corpus.jsonl.zst 2>/dev/null | sed -n 's/^# Zstandard Frames: *//p')
[ "${frames:-0}" -gt 4 ] || fail "the zstd input has ${frames:-no} frames"

# run NAME ARGS...: each output at each thread count, with the messages
# that name skipped documents.
counts=(1 2 7 default)
run() {
  local name=$1
  shift
  for t in "${counts[@]}"; do
    local flag=(--threads "$t")
    [ "$t" = default ] && flag=()
    mkdir -p "$t"
    "$tool" "$@" "${flag[@]}" >"$t/$name.out" 2>"$t/$name.err"
    echo $? >"$t/$name.status"
    grep 'skipped$' "$t/$name.err" >"$t/$name.skipped"
    for kept in kept.jsonl removed.jsonl; do [ -e "$kept" ] && mv "$kept" "$t/$name.$kept"; done
  done
}
for input in corpus.jsonl corpus.jsonl.gz corpus.jsonl.zst; do
  run "fp-$input" fingerprint --max-bytes 2M --jsonl "$input"
  run "fpbin-$input" fingerprint --max-bytes 2M --format binary --jsonl "$input"
  run "dedup-$input" dedup --max-bytes 2M --jsonl "$input" --keep quality --write-kept kept.jsonl \
    --write-removed removed.jsonl
done
"$tool" fingerprint --max-bytes 2M --format binary --jsonl corpus.jsonl >stored.bin 2>/dev/null
"$tool" fingerprint --max-bytes 2M --jsonl corpus.jsonl >stored.json 2>/dev/null
run stored-bin dedup --fingerprints stored.bin
run stored-json dedup --fingerprints stored.json
# Segmented texts (new since those digests): their records and the binary
# file's version 3 header through the blocks alike.
run fpseg-zst fingerprint --segment --max-bytes 2M --format binary --jsonl corpus.jsonl.zst
"$tool" fingerprint --segment --max-bytes 2M --format binary --jsonl corpus.jsonl >stored-seg.bin 2>/dev/null
run stored-seg dedup --segment --fingerprints stored-seg.bin
run files fingerprint dir
run files-dedup dedup dir

for f in 1/*; do
  [ "${f%.err}" = "$f" ] || continue  # (times and memory figures)
  for t in "${counts[@]:1}"; do
    cmp -s "$f" "$t/${f#1/}" || fail "${f#1/} differs at --threads $t from --threads 1"
  done
done
# Every kind of skip was met, and compressed inputs gave what plain did.
grep -q '(corpus.jsonl line 11): not well-formed UTF-8' 1/fp-corpus.jsonl.skipped &&
  grep -q 'corpus.jsonl line 21: invalid JSON' 1/fp-corpus.jsonl.skipped &&
  grep -q '(corpus.jsonl line 31): no "text" field' 1/fp-corpus.jsonl.skipped &&
  grep -q 'corpus.jsonl line 2101: longer than 2 MiB (--max-bytes)' 1/fp-corpus.jsonl.skipped &&
  grep -q 'dir/007.txt: not well-formed UTF-8' 1/files.skipped || fail "skips: $(cat 1/fp-corpus.jsonl.skipped 1/files.skipped)"
[ "$(head -c 8 1/fpseg-zst.out)" = VORNSIG3 ] && [ "$(cat 1/stored-seg.status)" = 0 ] &&
  grep -q '"cluster"' 1/stored-seg.out || fail "segmented: $(head -c 8 1/fpseg-zst.out), $(cat 1/stored-seg.status)"
for input in corpus.jsonl.gz corpus.jsonl.zst; do
  cmp -s <(sed "s/$input/corpus.jsonl/g" "1/fp-$input.out") 1/fp-corpus.jsonl.out || fail "$input read differently"
  cmp -s "1/dedup-$input.kept.jsonl" 1/dedup-corpus.jsonl.kept.jsonl || fail "$input kept differently"
done
# What the engine wrote before it handed work over in blocks.
sha256sum 1/fp-corpus.jsonl.out 1/fpbin-corpus.jsonl.out 1/dedup-corpus.jsonl.out 1/dedup-corpus.jsonl.kept.jsonl \
  1/stored-bin.out 1/files.out | sed 's| 1/| |' >digests
diff - digests <<'EOF' || fail "the outputs changed"
8e8c57d6ab783120fbefbf65090a7772a700f37869e6666c85ea6df02174c900  fp-corpus.jsonl.out
a6f410e7c6b717db0abae69b5c0822529d6a7aafa51cee957887c9636c3b56cf  fpbin-corpus.jsonl.out
9ff70f92614599b37f0f5ac8e71ff7d3c76661cc72a4cb521dff1fca95e14898  dedup-corpus.jsonl.out
8bddeedc51d797f87b1c02430827532ee27d8249a1b648f9848991e304975da6  dedup-corpus.jsonl.kept.jsonl
9ff70f92614599b37f0f5ac8e71ff7d3c76661cc72a4cb521dff1fca95e14898  stored-bin.out
c66e07822fa16b125d5de802c75dd58efab4ba0b71ed4e572f75d2e892703c83  files.out
EOF
echo "threads ok"
