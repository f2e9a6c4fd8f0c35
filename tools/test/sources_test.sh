#!/usr/bin/env bash
# How vorn-text reads what it is given, end to end: directories with links,
# devices and files reached twice; names that are not UTF-8, in JSON and CSV
# and read back; JSON Lines ids across files; NUL-separated lists; a leading
# byte-order mark; CSV cells a spreadsheet would take for formulas.
# Usage: sources_test.sh VORN_TEXT SAMPLES_DIR
set -u
tool=$(realpath "$1") samples=$(realpath "$2")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1
a=$samples/harbour-a.txt b=$samples/harbour-b.txt

members() {  # FILE: the members of each cluster, one cluster a line, as Python sees them
  /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["type"] == "cluster":
        print(r["members"])' "$1"
}

# --- A directory with links, a FIFO, a hard link and a loop. Links are named
# and skipped unless followed; followed, they never stand in for what they
# point to, and a file reached twice is one document.
mkdir -p d/real d/sub
cp "$a" d/real/t1.txt
cp "$b" d/sub/other.txt
ln -s real/t1.txt d/filelink
ln -s real d/dirlink
ln -s nowhere d/dangling
ln -s . d/sub/loop
mkfifo d/fifo
ln d/real/t1.txt d/sub/zhard
"$tool" dedup d >out 2>err
[ $? -eq 1 ] || fail "skipped entries give exit status 1: $(cat err)"
[ "$(members out)" = "['d/real/t1.txt', 'd/sub/other.txt']" ] || fail "walk: $(members out)"
for entry in "d/dangling: a symbolic link, not followed" "d/dirlink: a symbolic link, not followed" \
             "d/filelink: a symbolic link, not followed" "d/sub/loop: a symbolic link, not followed" \
             "d/fifo: a FIFO, not read" "d/sub/zhard: the same file as a document read before"; do
  grep -q "^vorn-text dedup: $entry.*: skipped$" err || fail "not named: '$entry' in $(cat err)"
done
grep -q "8 documents (6 skipped" err || fail "skipped entries counted: $(cat err)"
"$tool" dedup --follow-symlinks d >out 2>err
[ "$(members out)" = "['d/real/t1.txt', 'd/sub/other.txt']" ] || fail "following links: $(members out)"
for entry in "d/dangling: a dangling symbolic link" "d/dirlink: a directory read before" \
             "d/filelink: the same file as a document read before" "d/sub/loop: a directory read before"; do
  grep -q "^vorn-text dedup: $entry.*: skipped$" err || fail "not named: '$entry' in $(cat err)"
done
# A path named directly is read whatever it is: a link, a pipe.
"$tool" dedup d/filelink <(cat "$b") >out 2>err || fail "named link and pipe: $(cat err)"
[ "$(members out)" = "['d/filelink', '/dev/fd/63']" ] || fail "named link and pipe: $(members out)"

# --- Names that are not UTF-8 keep every byte: in JSON as \udc80-\udcff
# escapes, in CSV as they are; either reads back to the very files, through
# stored fingerprints and through a NUL-separated list.
mkdir names
cp "$a" $'names/name\xff.txt'
cp "$b" $'names/name\xfe.txt'
cp "$a" $'names/new\nline.txt'
"$tool" dedup names >direct.jsonl 2>err || fail "names: $(cat err)"
grep -qF '"names/name\udcfe.txt","names/name\udcff.txt","names/new\u000aline.txt"' direct.jsonl \
  || fail "escaped names: $(cat direct.jsonl)"
"$tool" fingerprint names >stored.jsonl || fail "fingerprint names"
"$tool" dedup --fingerprints stored.jsonl >again.jsonl 2>err && cmp -s direct.jsonl again.jsonl \
  || fail "names through stored fingerprints: $(cat err again.jsonl)"
/usr/bin/python3 - direct.jsonl <<'PY' >from-json.list || fail "names from JSON"
import json, os, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["type"] == "cluster":
        for m in r["members"]:
            sys.stdout.buffer.write(os.fsencode(m) + b"\0")
PY
"$tool" dedup --format csv names >direct.csv 2>/dev/null || fail "names as CSV"
/usr/bin/python3 - direct.csv <<'PY' >from-csv.list || fail "names from CSV"
import csv, os, sys
with open(sys.argv[1], newline="", encoding="utf-8", errors="surrogateescape") as f:
    for row in csv.reader(f):
        if row[0] == "member":
            sys.stdout.buffer.write(os.fsencode(row[2]) + b"\0")
PY
cmp -s from-json.list from-csv.list || fail "JSON and CSV name different files"
"$tool" dedup -0 --list from-json.list >again.jsonl 2>err && cmp -s direct.jsonl again.jsonl \
  || fail "names through a NUL-separated list: $(cat err again.jsonl)"
# Without -0, a NUL byte in a list line is named, not cut there.
"$tool" dedup --list from-json.list >/dev/null 2>err
[ $? -eq 1 ] && grep -q "from-json.list line 1: a NUL byte in the path" err || fail "NUL in a line: $(cat err)"

# A list given as a FIFO whose writer puts it all in and leaves: read once,
# whole (opened only to be checked, then again, it lost the list or killed
# the writer with SIGPIPE).
mkfifo paths.fifo
printf '%s\n' "$a" "$b" >paths.fifo &
writer=$!
timeout 30 "$tool" fingerprint --list paths.fifo >out 2>err
status=$?
wait "$writer" || fail "the FIFO's writer failed (status $?)"
[ $status -eq 0 ] && [ "$(wc -l <out)" -eq 2 ] || fail "list from a FIFO: status $status, $(wc -l <out) records: $(cat err)"

# --- JSON Lines ids: each file's own. An id used in two files becomes
# FILE:ID, a number and a string of the same digits in one file FILE:LINE,
# a document without an id FILE:LINE; an id repeated in one file is named
# with both lines and skipped. Stored fingerprints keep where each came from.
/usr/bin/python3 - "$a" <<'PY'
import json, sys
base = open(sys.argv[1]).read()
with open("a.jsonl", "w") as f:
    f.write("\ufeff" + json.dumps({"id": 0, "text": base}) + "\n")
    f.write(json.dumps({"id": 1, "text": base.replace("diesel", "petrol")}) + "\n")
    f.write(json.dumps({"id": "1", "text": base.upper()}) + "\n")
    f.write(json.dumps({"id": "solo", "text": base.replace("diesel", "coal")}) + "\n")
with open("b.jsonl", "w") as f:
    f.write(json.dumps({"id": 0, "text": base.replace("diesel", "wind")}) + "\n")
    f.write(json.dumps({"text": base.replace("diesel", "sail"), "x": [0] * 1000}) + "\n")
    f.write(json.dumps({"id": 0, "text": "a repeat of id 0"}) + "\n")
PY
"$tool" dedup --jsonl a.jsonl --jsonl b.jsonl >direct.jsonl 2>err
[ $? -eq 1 ] || fail "ids: exit status $(cat err)"
want="['a.jsonl:0', 'a.jsonl:2', 'a.jsonl:3', 'solo', 'b.jsonl:0', 'b.jsonl:2']"
[ "$(members direct.jsonl)" = "$want" ] || fail "ids: $(members direct.jsonl)"
grep -q '"0" (b.jsonl line 3): id seen before, on line 1: skipped' err || fail "repeated id: $(cat err)"
for format in json binary; do
  "$tool" fingerprint --format $format --jsonl a.jsonl --jsonl b.jsonl >stored 2>/dev/null
  "$tool" dedup --fingerprints stored >again.jsonl 2>err
  [ $? -eq 1 ] && cmp -s direct.jsonl again.jsonl || fail "ids through $format records: $(cat err again.jsonl)"
done
"$tool" fingerprint --jsonl b.jsonl 2>/dev/null | head -2 | cut -c1-50 >records
printf '%s\n' '{"id":0,"source":"b.jsonl","line":1,"words":71,"sh' '{"source":"b.jsonl","line":2,"words":71,"shingles"' \
  | cmp -s - records || fail "JSON records say where each document came from: $(cat records)"
# The same JSON Lines file given twice is read once.
"$tool" dedup --jsonl a.jsonl --jsonl ./a.jsonl >/dev/null 2>err
[ $? -eq 1 ] && grep -q "./a.jsonl: the same file as an input read before: skipped" err || fail "file twice: $(cat err)"

# --- A byte-order mark: the start of a list, as of a JSON Lines file
# (a.jsonl above) or a text, is not part of it.
printf '\xef\xbb\xbf%s\n%s\n' "$a" "$b" >bom.list
"$tool" dedup --list bom.list >out 2>err || fail "a list with a byte-order mark: $(cat err)"
[ "$(members out)" = "['$a', '$b']" ] || fail "list with a BOM: $(members out)"

# --- Every reader takes a byte-order mark and compressed data as they are,
# whatever the file's name: the mark dropped, gzip and zstd told by their
# first bytes (a .jsonl that is compressed, a .gz that is not), with the
# same outcome as the plain file.
/usr/bin/python3 - "$a" "$b" <<'PY'
import json, sys
with open("plain.jsonl", "w") as f:
    for i, name in enumerate(sys.argv[1:]):
        f.write(json.dumps({"id": f"d{i}", "text": open(name).read()}) + "\n")
open("plain.list", "w").write("\n".join(sys.argv[1:]) + "\n")
open("plain.ids", "w").write("d0\n")
PY
"$tool" fingerprint --jsonl plain.jsonl >plain.fp 2>/dev/null
disguise() {  # KIND FILE: FILE's bytes as KIND, under a name that does not say so
  case $1 in
    bom) { printf '\xef\xbb\xbf'; cat "$2"; } ;;
    gzip) gzip -c "$2" ;;
    zstd) zstd -q -c "$2" ;;
    gzip-bom) { printf '\xef\xbb\xbf'; cat "$2"; } | gzip -c ;;
    plain) cat "$2" ;;
  esac
}
for kind in bom gzip zstd gzip-bom plain; do
  name=$kind.jsonl; [ "$kind" = plain ] && name=plain-named.gz
  for reader in "dedup --jsonl" "dedup --list" "dedup --fingerprints" "index"; do
    case $reader in
      "dedup --jsonl") from=plain.jsonl ;; "dedup --list") from=plain.list ;; "dedup --fingerprints") from=plain.fp ;;
      index) from=plain.jsonl ;;
    esac
    disguise "$kind" "$from" >"$name"
    if [ "$reader" = index ]; then
      rm -rf ix && "$tool" index create ix 2>/dev/null && "$tool" index add ix --jsonl "$name" >/dev/null 2>err &&
        disguise "$kind" plain.ids >"ids-$name" && "$tool" index remove ix --ids "ids-$name" 2>>err &&
        "$tool" index stats ix | grep -q '"documents":1,' || fail "index, $kind: $(cat err)"
      continue
    fi
    # shellcheck disable=SC2086
    "$tool" $reader "$name" >out 2>err || fail "$reader, $kind: $(cat err)"
    [ "$(members out | wc -l)" -eq 1 ] && grep -q '"size":2' out || fail "$reader, $kind: $(cat out err)"
  done
done

# --- CSV cells that a spreadsheet would run as formulas start with ', and
# so does one that starts with ' itself: dropping one leading ' gives every
# id back exactly.
/usr/bin/python3 - "$a" >formula.jsonl <<'PY'
import json, sys
base = open(sys.argv[1]).read()
for i, ident in enumerate(["=1+2", "+x", -5, "@sum", "\tx", "\rx", "'quoted", "plain"]):
    print(json.dumps({"id": ident, "text": base + " extra" * i}))
PY
"$tool" dedup --jsonl formula.jsonl --format csv >out.csv 2>err || fail "formula ids: $(cat err)"
/usr/bin/python3 - out.csv <<'PY' || fail "CSV cells: $(cat out.csv)"
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
cells = [r[2] for r in rows if r[0] == "member"]
assert cells == ["'=1+2", "'+x", "'-5", "'@sum", "'\tx", "'\rx", "''quoted", "plain"], cells
back = [c[1:] if c.startswith("'") else c for c in cells]
assert back == ["=1+2", "+x", "-5", "@sum", "\tx", "\rx", "'quoted", "plain"], back
PY
echo "sources ok"
