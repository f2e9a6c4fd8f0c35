#!/usr/bin/env bash
# vorn-text dedup end to end: a small corpus of near and exact copies, given
# as a directory, a path list, JSON Lines and stored fingerprints in both
# formats; malformed documents skipped by name, unreadable inputs refused,
# both output formats.
# Usage: dedup_test.sh VORN_TEXT SAMPLES_DIR
set -u
tool=$(realpath "$1") samples=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The corpus: a text, a copy with one word changed (in a subdirectory), an
# exact copy with other case and spacing, an unrelated text, malformed UTF-8
# and an empty file.
base=$(cat "$samples/harbour-a.txt")
mkdir -p "$tmp/corpus/sub/deeper"
printf '%s\n' "$base" >"$tmp/corpus/a.txt"
printf '%s\n' "${base/diesel/petrol}" >"$tmp/corpus/sub/deeper/a-edited.txt"
printf '%s\n\n\n' "${base^^}" >"$tmp/corpus/sub/A-shouting.txt"
python3 -c "
import random
random.seed(7)
words = ['w%d' % random.randrange(5000) for _ in range(300)]
print(' '.join(words))" >"$tmp/corpus/unrelated.txt"
printf 'good start \xff bad end' >"$tmp/corpus/sub/bad.txt"
: >"$tmp/corpus/empty.txt"

check_corpus_output() {  # FILE PREFIX: one cluster of the three copies; the identical one paired only with the first
  python3 - "$1" "$2" <<'PY' || fail "output of $3: $(cat "$1")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
p = sys.argv[2]
clusters = [l for l in lines if l["type"] == "cluster"]
pairs = [l for l in lines if l["type"] == "pair"]
assert len(clusters) == 1, clusters
c = clusters[0]
assert c["cluster"] == 1 and c["size"] == 3, c
assert c["members"] == [p + "a.txt", p + "sub/A-shouting.txt", p + "sub/deeper/a-edited.txt"], c["members"]
got = {(x["a"], x["b"]): x["similarity"] for x in pairs}
assert all(x["cluster"] == 1 for x in pairs), pairs
assert got[(p + "a.txt", p + "sub/A-shouting.txt")] == 1.0, got
edited = got[(p + "a.txt", p + "sub/deeper/a-edited.txt")]
assert 0.8 <= edited < 1.0 and edited * 128 == int(edited * 128), edited
assert len(got) == 2, got
PY
}

# A directory, recursively. The malformed file is named and skipped (exit 1),
# the empty file has nothing to compare and is left out.
"$tool" dedup "$tmp/corpus" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "a skipped document gives exit status 1: $(cat "$tmp/err")"
check_corpus_output "$tmp/out" "$tmp/corpus/" directory
grep -q "sub/bad.txt: not well-formed UTF-8: skipped" "$tmp/err" || fail "malformed file not named: $(cat "$tmp/err")"
grep -q "32 bands of 4 rows" "$tmp/err" || fail "banding not printed: $(cat "$tmp/err")"
grep -q "6 documents (1 skipped, 1 without words)" "$tmp/err" || fail "summary: $(cat "$tmp/err")"

# The result does not depend on the number of threads.
"$tool" dedup --threads 1 "$tmp/corpus" >"$tmp/out1" 2>/dev/null
"$tool" dedup --threads=3 "$tmp/corpus" >"$tmp/out3" 2>/dev/null
cmp -s "$tmp/out" "$tmp/out1" && cmp -s "$tmp/out" "$tmp/out3" || fail "output differs with the thread count"

# A list of paths (relative to the working directory), one of them a directory.
rm "$tmp/corpus/sub/bad.txt"
(cd "$tmp" && printf 'corpus/a.txt\r\n\ncorpus/sub\n' >list && "$tool" dedup --list list >out.list 2>err.list) \
  || fail "list exit $?: $(cat "$tmp/err.list")"
python3 - "$tmp/out.list" <<'PY' || fail "list output: $(cat "$tmp/out.list")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["members"] == ["corpus/a.txt", "corpus/sub/A-shouting.txt", "corpus/sub/deeper/a-edited.txt"], lines[0]
PY

# Stored fingerprints, binary and JSON, give the same answer as the texts.
"$tool" dedup "$tmp/corpus" >"$tmp/expected" 2>/dev/null || fail "clean corpus exit $?"
"$tool" fingerprint --format binary "$tmp/corpus" >"$tmp/index.bin" || fail "binary fingerprint exit $?"
"$tool" fingerprint "$tmp/corpus" >"$tmp/index.jsonl" || fail "json fingerprint exit $?"
[ "$(head -c 8 "$tmp/index.bin")" = VORNSIG2 ] || fail "binary header"
[ "$(wc -l <"$tmp/index.jsonl")" -eq 5 ] || fail "one JSON record per file"
for index in index.bin index.jsonl; do
  "$tool" dedup --fingerprints "$tmp/$index" >"$tmp/out" 2>"$tmp/err" || fail "$index exit $?: $(cat "$tmp/err")"
  cmp -s "$tmp/out" "$tmp/expected" || fail "$index: $(diff "$tmp/out" "$tmp/expected")"
done
"$tool" dedup --fingerprints - <"$tmp/index.bin" >"$tmp/out" 2>/dev/null || fail "fingerprints from stdin"
cmp -s "$tmp/out" "$tmp/expected" || fail "fingerprints from stdin differ"
# Compressed with gzip or zstd, texts, lists and stored fingerprints give the
# same answer; a damaged stream stops the run, naming the file and the byte.
mkdir "$tmp/packed"
for f in a.txt sub/A-shouting.txt sub/deeper/a-edited.txt unrelated.txt; do
  gzip -c "$tmp/corpus/$f" >"$tmp/packed/$(basename "$f").gz"
done
"$tool" dedup "$tmp/packed" >"$tmp/out" 2>"$tmp/err" || fail "gzip texts exit $?: $(cat "$tmp/err")"
grep -q '"size":3' "$tmp/out" || fail "gzip texts: $(cat "$tmp/out")"
zstd -q -c "$tmp/index.bin" >"$tmp/index.bin.zst" && gzip -c "$tmp/index.jsonl" >"$tmp/index.jsonl.gz"
for index in index.bin.zst index.jsonl.gz; do
  "$tool" dedup --fingerprints "$tmp/$index" >"$tmp/out" 2>"$tmp/err" || fail "$index exit $?: $(cat "$tmp/err")"
  cmp -s "$tmp/out" "$tmp/expected" || fail "$index: $(diff "$tmp/out" "$tmp/expected")"
done
"$tool" dedup --fingerprints - <"$tmp/index.bin.zst" >"$tmp/out" 2>/dev/null && cmp -s "$tmp/out" "$tmp/expected" \
  || fail "zstd fingerprints from stdin"
head -c 2000 "$tmp/index.bin.zst" >"$tmp/cut.zst"
"$tool" dedup --fingerprints "$tmp/cut.zst" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 2 ] && [ ! -s "$tmp/out" ] || fail "a cut zstd stream must stop the run (exit 2, no output)"
grep -q "cut.zst: damaged zstd data at byte [0-9]* of the file" "$tmp/err" || fail "cut zstd message: $(cat "$tmp/err")"

# Binary fingerprints round-trip through the JSON form unchanged.
"$tool" fingerprint --fingerprints "$tmp/index.bin" >"$tmp/roundtrip.jsonl" || fail "binary to json"
cmp -s "$tmp/roundtrip.jsonl" "$tmp/index.jsonl" || fail "binary records lost something"
# A cut index is read up to the cut, which is named (exit status 1).
head -c 3000 "$tmp/index.bin" >"$tmp/cut.bin"
"$tool" dedup --fingerprints "$tmp/cut.bin" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] && grep -q "cut.bin: a record cut short at byte [0-9]* (2 records read before it)" "$tmp/err" \
  && grep -q "3 documents (1 skipped" "$tmp/err" || fail "cut index: $(cat "$tmp/err")"
# A damaged JSON record is one skipped document.
sed '2s/"signature":\["/"signature":["zz/' "$tmp/index.jsonl" >"$tmp/bad.jsonl"
"$tool" dedup --fingerprints "$tmp/bad.jsonl" >/dev/null 2>"$tmp/err"
[ $? -eq 1 ] && grep -q 'bad.jsonl line 2): lane 0 is not 16 lowercase hexadecimal digits: skipped' "$tmp/err" \
  || fail "damaged JSON record: $(cat "$tmp/err")"

# A count that is not one is damage too.
sed '2s/"canonical_bytes":[0-9]*/"canonical_bytes":-1/' "$tmp/index.jsonl" >"$tmp/bad.jsonl"
"$tool" dedup --fingerprints "$tmp/bad.jsonl" >/dev/null 2>"$tmp/err"
[ $? -eq 1 ] && grep -q 'bad.jsonl line 2): "canonical_bytes" must be a 64-bit count: skipped' "$tmp/err" \
  || fail "damaged canonical_bytes: $(cat "$tmp/err")"

# Binary files of the first version (records without framing, after
# "VORNSIG1") are still read. version1 JSON BINARY [COPIES]: the JSON records
# in that version; with COPIES, the first record that many times under ids
# copy-N and the second once, as "edited", after copy-7.
version1() {
  /usr/bin/python3 - "$@" <<'PY' || fail "writing version 1 records"
import json, struct, sys
records = [json.loads(line) for line in open(sys.argv[1])]
def record(ident, r):
    kind = 1 if "file" in r else 0
    return (struct.pack("<I", len(ident)) + ident + bytes([kind]) +
            struct.pack("<IIQ", r["words"], r["shingles"], r["canonical_bytes"]) +
            b"".join(struct.pack("<Q", int(lane, 16)) for lane in r["signature"]))
with open(sys.argv[2], "wb") as out:
    out.write(b"VORNSIG1")
    if len(sys.argv) < 4:
        for r in records:
            out.write(record((r.get("file") or r.get("id")).encode(), r))
    for i in range(int(sys.argv[3]) if len(sys.argv) > 3 else 0):
        out.write(record(b"copy-%d" % i, records[0]))
        if i == 7:
            out.write(record(b"edited", records[1]))
PY
}
version1 "$tmp/index.jsonl" "$tmp/v1.bin"
"$tool" fingerprint --fingerprints "$tmp/v1.bin" | cmp -s - "$tmp/index.jsonl" || fail "version 1 records"
# An id kind other than 0 or 1 is damage; the records before it are read.
python3 - "$tmp/v1.bin" "$tmp/kind.bin" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
(n,) = struct.unpack_from("<I", data, 8)
pos = 8 + 4 + n + 1041
(n,) = struct.unpack_from("<I", data, pos)
data[pos + 4 + n] = 2
open(sys.argv[2], "wb").write(data)
PY
"$tool" fingerprint --fingerprints "$tmp/kind.bin" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] && [ "$(wc -l <"$tmp/out")" -eq 1 ] && grep -q "kind.bin: record 2 is damaged (id kind 2)" "$tmp/err" \
  || fail "damaged id kind: $(cat "$tmp/err")"

# A file given twice (here: by name and within its directory) is one
# document; the second way to it is named and skipped.
"$tool" dedup "$tmp/corpus/a.txt" "$tmp/corpus" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] && grep -q "corpus/a.txt: the same file as a document read before: skipped" "$tmp/err" \
  || fail "repeated file: $(cat "$tmp/err")"
check_corpus_output "$tmp/out" "$tmp/corpus/" "a repeated file"

# JSON Lines: ids as strings or numbers, escapes decoded; malformed lines and
# documents reported by line or id and skipped.
python3 - "$samples/harbour-a.txt" >"$tmp/docs.jsonl" <<'PY'
import json, sys
base = open(sys.argv[1]).read()
print(json.dumps({"id": "first", "text": base, "extra": [1, {"x": None}]}))
print(json.dumps({"text": base.replace("diesel", "petrol"), "id": 42}, ensure_ascii=True))
print()
print('{"id": "broken", "text": "unterminated}')
print('{"id": "lone", "text": "\\ud800 and more"}')
print('{"id": "notext", "body": "x"}')
print('{"id": "twice", "text": "a", "text": "b"}')
print(json.dumps({"id": "café, \"quoted\"", "text": base.upper()}, ensure_ascii=False))
PY
"$tool" dedup --jsonl "$tmp/docs.jsonl" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "jsonl with bad documents: exit status"
python3 - "$tmp/out" <<'PY' || fail "jsonl output: $(cat "$tmp/out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0] == {"type": "cluster", "cluster": 1, "size": 3, "members": ["first", "42", 'café, "quoted"']}, lines[0]
assert len(lines) == 3, lines
PY
for expected in 'docs.jsonl line 4: invalid JSON: unterminated string' \
                'id "lone" (.*docs.jsonl line 5): not well-formed UTF-8' \
                'id "notext" (.*docs.jsonl line 6): no "text" field' \
                'docs.jsonl line 7: invalid JSON: duplicate member name'; do
  grep -q "$expected" "$tmp/err" || fail "missing report '$expected' in: $(cat "$tmp/err")"
done
# Other member names, and CSV with the id that needs quoting.
sed 's/"id"/"key"/; s/"text"/"body"/' "$tmp/docs.jsonl" | head -2 >"$tmp/renamed.jsonl"
"$tool" dedup --jsonl "$tmp/renamed.jsonl" --id-field key --text-field body --format csv >"$tmp/out" 2>/dev/null \
  || fail "renamed fields exit $?"
printf 'type,cluster,a,b,similarity\nmember,1,first,,\nmember,1,42,,\n' >"$tmp/want"
head -3 "$tmp/out" | cmp -s - "$tmp/want" || fail "csv: $(cat "$tmp/out")"
grep -q '^pair,1,first,42,0\.[0-9]*$' "$tmp/out" || fail "csv pair: $(cat "$tmp/out")"
"$tool" dedup --jsonl "$tmp/docs.jsonl" --format csv 2>/dev/null | grep -q '^member,1,"café, ""quoted""",,$' \
  || fail "csv quoting"

# CSV fields with commas, quotes and line breaks survive a CSV reader.
python3 - "$samples/harbour-a.txt" >"$tmp/csv.jsonl" <<'PY'
import json, sys
base = open(sys.argv[1]).read()
print(json.dumps({"id": 'a, "b"\nc', "text": base}))
print(json.dumps({"id": "plain", "text": base}))
print(json.dumps({"id": "plain", "text": "a repeated id"}))
PY
"$tool" dedup --jsonl "$tmp/csv.jsonl" --format csv >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] && grep -q '"plain" (.*csv.jsonl line 3): id seen before, on line 2: skipped' "$tmp/err" \
  || fail "repeated JSON Lines id: $(cat "$tmp/err")"
python3 - "$tmp/out" <<'PY' || fail "csv reader: $(cat "$tmp/out")"
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
assert rows == [["type", "cluster", "a", "b", "similarity"], ["member", "1", 'a, "b"\nc', "", ""],
                ["member", "1", "plain", "", ""], ["pair", "1", 'a, "b"\nc', "plain", "1"]], rows
PY

# The threshold decides: above the edited copy's similarity only the exact pair is left.
"$tool" dedup --threshold 0.99 "$tmp/corpus" >"$tmp/out" 2>"$tmp/err" || fail "threshold exit"
[ "$(grep -c '"type":"pair"' "$tmp/out")" -eq 1 ] && grep -q '"similarity":1}' "$tmp/out" || fail "0.99: $(cat "$tmp/out")"
grep -q "threshold 0.99: 4 bands of 30 rows" "$tmp/err" || fail "0.99 banding: $(cat "$tmp/err")"
"$tool" dedup --bands 128 --rows 1 "$tmp/corpus" 2>"$tmp/err" | cmp -s - "$tmp/expected" || fail "explicit banding"

# Many copies of one page: each paired once with the first, whatever their
# number (every pair among 30,000 copies would be 450 million).
"$tool" fingerprint "$tmp/corpus/a.txt" "$tmp/corpus/sub/deeper/a-edited.txt" >"$tmp/two.jsonl" \
  || fail "fingerprint for copies"
version1 "$tmp/two.jsonl" "$tmp/copies.bin" 30000
"$tool" dedup --fingerprints "$tmp/copies.bin" >"$tmp/out" 2>"$tmp/err" || fail "copies exit $?: $(cat "$tmp/err")"
grep -q "29999 identical to an earlier one" "$tmp/err" || fail "copies summary: $(cat "$tmp/err")"
python3 - "$tmp/out" <<'PY' || fail "copies output: $(head -c 2000 "$tmp/out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["type"] == "cluster" and lines[0]["size"] == 30001, lines[0]["size"]
pairs = [(p["a"], p["b"], p["similarity"]) for p in lines[1:]]
assert len(pairs) == 30000, len(pairs)
assert pairs[7] == ("copy-0", "edited", pairs[7][2]) and 0.65 <= pairs[7][2] < 1, pairs[7]
assert all(a == "copy-0" and s == 1 for a, b, s in pairs[:7] + pairs[8:]), "a copy paired with another copy"
assert len({b for a, b, s in pairs}) == 30000
PY

# Text without spaces between words is counted in the summary; spaced text
# in any script is not.
/usr/bin/python3 - "$tmp/unspaced.jsonl" "$samples/harbour-a.txt" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for id, text in [("zh", "近似重复的文本检测，" * 12), ("th", "การตรวจหาข้อความที่ซ้ำกัน" * 5),
                     ("en", open(sys.argv[2]).read()), ("ru", "почти одинаковые тексты " * 20)]:
        f.write(json.dumps({"id": id, "text": text}, ensure_ascii=False) + "\n")
PY
"$tool" dedup --jsonl "$tmp/unspaced.jsonl" >/dev/null 2>"$tmp/err" || fail "unspaced exit $?"
grep -q "2 documents look like text without spaces between words" "$tmp/err" || fail "unspaced: $(cat "$tmp/err")"
# --verbose names them; --segment, which compares their characters, neither
# counts nor names them.
"$tool" dedup --verbose --jsonl "$tmp/unspaced.jsonl" >/dev/null 2>"$tmp/err" || fail "verbose exit $?"
[ "$(grep -c ": looks like text without spaces" "$tmp/err")" = 2 ] && grep -q "^vorn-text dedup: th: looks like" "$tmp/err" ||
  fail "verbose: $(cat "$tmp/err")"
"$tool" dedup --verbose --segment --jsonl "$tmp/unspaced.jsonl" >/dev/null 2>"$tmp/err" || fail "segment exit $?"
! grep -q "without spaces" "$tmp/err" || fail "segmented: $(cat "$tmp/err")"

# Segmented fingerprints say so, in both formats and in the index, and never
# meet the others in one run: exit 2, naming the file and what it holds.
"$tool" fingerprint --segment --format binary --shingles --output "$tmp/seg.bin" --jsonl "$tmp/unspaced.jsonl" ||
  fail "fingerprint --segment exit $?"
[ "$(head -c 8 "$tmp/seg.bin")" = VORNSIG3 ] || fail "segmented binary header"
"$tool" fingerprint --jsonl "$tmp/unspaced.jsonl" >"$tmp/plain.jsonl"
"$tool" dedup --segment --verify exact --fingerprints "$tmp/seg.bin" >/dev/null 2>&1 || fail "segmented stored exit $?"
for bad in "--fingerprints $tmp/seg.bin" "--fingerprints $tmp/seg.bin --fingerprints $tmp/plain.jsonl --segment" \
           "--segment --fingerprints $tmp/plain.jsonl" "--jsonl $tmp/unspaced.jsonl --fingerprints $tmp/seg.bin"; do
  # shellcheck disable=SC2086
  "$tool" dedup $bad >"$tmp/out" 2>"$tmp/err"
  [ $? -eq 2 ] && [ ! -s "$tmp/out" ] && grep -q "cannot be compared with those of" "$tmp/err" || fail "mixed '$bad': $(cat "$tmp/err")"
done
[ "$("$tool" compare --segment "$samples/harbour-a.txt" "$samples/harbour-b.txt")" = \
  "$("$tool" compare "$samples/harbour-a.txt" "$samples/harbour-b.txt")" ] || fail "compare --segment on spaced text"
"$tool" index create --segment "$tmp/seg-ix" 2>/dev/null && "$tool" index create "$tmp/plain-ix" 2>/dev/null || fail "create"
"$tool" index add "$tmp/seg-ix" --fingerprints "$tmp/seg.bin" >/dev/null 2>&1 || fail "add segmented exit $?"
"$tool" index stats "$tmp/seg-ix" | grep -q '"version":2,.*"segment":1,' || fail "stats: $("$tool" index stats "$tmp/seg-ix")"
"$tool" index query "$tmp/seg-ix" --jsonl "$tmp/unspaced.jsonl" 2>/dev/null | grep -q '"similarity":1,' ||
  fail "query a segmented index without --segment"
"$tool" index add "$tmp/plain-ix" --segment --jsonl "$tmp/unspaced.jsonl" >/dev/null 2>"$tmp/err"
[ $? -eq 2 ] && grep -q "created without --segment" "$tmp/err" || fail "add --segment to a plain index: $(cat "$tmp/err")"

# Unreadable inputs and bad usage: exit 2, nothing on standard output.
for bad in "$tmp/missing" "--list $tmp/missing" "--jsonl $tmp/missing" "--fingerprints $tmp/missing" \
           "--threshold 0 $tmp/corpus" "--threshold 1.5 $tmp/corpus" "--bands 20 $tmp/corpus" \
           "--bands 20 --rows 7 $tmp/corpus" "--format xml $tmp/corpus" "--frobnicate $tmp/corpus" "--threads"; do
  # shellcheck disable=SC2086
  "$tool" dedup $bad >"$tmp/out" 2>"$tmp/err"
  [ $? -eq 2 ] || fail "'$bad' must give exit status 2"
  [ ! -s "$tmp/out" ] || fail "'$bad' wrote output"
  [ -s "$tmp/err" ] || fail "'$bad' gave no message"
done
grep -q "missing: cannot open: No such file or directory" <("$tool" dedup "$tmp/missing" 2>&1) || fail "missing path message"
echo "dedup ok"
