#!/usr/bin/env bash
# The vorn-text program end to end: records, similarity, standard input and
# the error paths (unreadable file, malformed UTF-8) with their exit status.
# Usage: cli_test.sh VORN_TEXT SAMPLES_DIR
set -u
tool=$1 samples=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$tool" fingerprint "$samples/harbour-a.txt" "$samples/harbour-b.txt" >"$tmp/out" 2>"$tmp/err" || fail "fingerprint exit $?"
python3 - "$tmp/out" <<'PY' || fail "fingerprint records"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 2, lines
for line in lines:
    r = json.loads(line)
    assert r["file"].endswith(".txt"), r
    assert r["words"] > 50 and r["shingles"] == r["words"] - 2, r
    assert len(r["signature"]) == 128 and all(len(x) == 16 for x in r["signature"]), r
    int(r["signature"][0], 16)
PY

sim=$("$tool" compare "$samples/harbour-a.txt" "$samples/harbour-b.txt") || fail "compare exit"
python3 -c "import sys; v = float(sys.argv[1]); assert 0.3 < v < 1.0, v" "$sim" || fail "similarity $sim"
same=$("$tool" compare - "$samples/harbour-a.txt" <"$samples/harbour-a.txt") || fail "compare stdin"
[ "$same" = "1" ] || fail "a text against itself gave $same"

printf 'The quick brown fox' | "$tool" fingerprint - >"$tmp/fox" || fail "stdin fingerprint"
grep -q '"file":"-","words":4,"shingles":2,"canonical_bytes":20,"signature":\["d4004a692a122d3c",' "$tmp/fox" \
  || fail "fox record: $(cat "$tmp/fox")"

printf 'ok \xff' >"$tmp/bad.txt"
"$tool" fingerprint "$samples/harbour-a.txt" "$tmp/bad.txt" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "a skipped document gives exit status 1"
[ "$(wc -l <"$tmp/out")" -eq 1 ] || fail "only the good file's record is printed"
grep -q "bad.txt: not well-formed UTF-8: skipped" "$tmp/err" || fail "malformed message: $(cat "$tmp/err")"

# A leading byte-order mark marks the encoding and is not part of the text
# (the same fingerprint as without it); U+FEFF further in is text.
{ printf '\xef\xbb\xbf'; cat "$samples/harbour-a.txt"; } >"$tmp/bom.txt"
[ "$("$tool" compare "$tmp/bom.txt" "$samples/harbour-a.txt")" = 1 ] || fail "a leading BOM changed the fingerprint"
printf 'word \xef\xbb\xbfword' >"$tmp/inner.txt"
"$tool" fingerprint "$tmp/inner.txt" | grep -q '"words":2,"shingles":1,"canonical_bytes":13' || fail "U+FEFF inside the text"

# One table of exit statuses: 2 for bad usage or an unreadable input, 3 when
# the output cannot be written, each with a message; help on standard output.
status() {  # EXPECTED DESCRIPTION COMMAND...: the status, and a message on standard error unless 0
  local want=$1 what=$2; shift 2
  "$@" >"$tmp/status.out" 2>"$tmp/status.err"
  local got=$?
  [ "$got" -eq "$want" ] || fail "$what: exit status $got, not $want: $(cat "$tmp/status.err")"
  [ "$want" -eq 0 ] || [ -s "$tmp/status.err" ] || fail "$what: no message"
}
a=$samples/harbour-a.txt
for cmd in "" fingerprint compare dedup plan index "index create" "index add" "index query" "index remove" "index stats"; do
  status 0 "$cmd --help" "$tool" $cmd --help
  [ ! -s "$tmp/status.err" ] && grep -q "^usage: vorn-text $cmd" "$tmp/status.out" && grep -q "^Exit status: 0 done" "$tmp/status.out" \
    || fail "$cmd --help: $(cat "$tmp/status.out" "$tmp/status.err")"
  status 0 "$cmd --version" "$tool" $cmd --version
  grep -q "^canonical stream format 1$" "$tmp/status.out" || fail "$cmd --version: $(cat "$tmp/status.out")"
  status 3 "$cmd --help to a full device" sh -c "\"\$@\" >/dev/full" - "$tool" $cmd --help
done
status 2 "an unknown command" "$tool" frobnicate
status 2 "an unknown index command" "$tool" index frobnicate
# Something missing: one line that names it and where help is, not the help.
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086
  status 2 "'$args'" "$tool" $args
  [ "$(wc -l <"$tmp/status.err")" -eq 1 ] && grep -q "^vorn-text.*: $says (see vorn-text .*--help)$" "$tmp/status.err" \
    || fail "'$args': $(cat "$tmp/status.err")"
done <<'MISSING'
|no command given: fingerprint, compare, dedup, index or plan
fingerprint|no documents given: name files or directories, or --jsonl, --list or --fingerprints FILE
dedup --threads 2|no documents given: name files or directories, or --jsonl, --list or --fingerprints FILE
compare|takes two files, 0 given
compare x|takes two files, 1 given
index|no command given: create, add, query, remove or stats
index create|no index directory given
index add|no index directory given
index add --jsonl x|no index directory given
index query|no index directory given
index remove|no index directory given
index stats|no index directory given
index add dir|no documents given
MISSING
# An empty name is not taken for standard output.
for cmd in "fingerprint $a" "dedup $a" "index add $tmp/ix $a" "index query $tmp/ix $a"; do
  # shellcheck disable=SC2086
  status 2 "$cmd --output ''" "$tool" $cmd --output ''
  [ ! -s "$tmp/status.out" ] && grep -q -- "--output takes a file name (- or no --output: standard output)" "$tmp/status.err" \
    || fail "$cmd --output '': $(cat "$tmp/status.out" "$tmp/status.err")"
done
# A file of one kind given as the other says so at once, rather than
# skipping every line.
"$tool" fingerprint "$a" >"$tmp/fp.json" 2>/dev/null
"$tool" fingerprint --format binary --output "$tmp/fp.vfp" "$a" 2>/dev/null
printf '{"id": 1, "text": "a document"}\n' >"$tmp/docs.jsonl"
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086
  status 2 "$args" "$tool" dedup $args
  grep -q "$says" "$tmp/status.err" || fail "$args: $(cat "$tmp/status.err")"
done <<KINDS
--fingerprints $tmp/docs.jsonl|docs.jsonl holds documents, not fingerprints: use --jsonl $tmp/docs.jsonl$
--jsonl $tmp/fp.json|fp.json holds stored fingerprints, not documents: use --fingerprints $tmp/fp.json$
--jsonl $tmp/fp.vfp|fp.vfp holds binary stored fingerprints, not documents: use --fingerprints $tmp/fp.vfp$
KINDS
for bad in "--threshold 0" "--documents 0" "--documents 1.5" "--bands 64 --rows 4" "--bands 4" "$a"; do
  # shellcheck disable=SC2086
  status 2 "plan $bad" "$tool" plan $bad
done
status 0 "plan" "$tool" plan --threshold 0.8 --documents 1e7
grep -q '^\*    21 x 6 ' "$tmp/status.out" && grep -q "^For 10000000 documents" "$tmp/status.out" \
  && grep -q "^       0.800 .*<- the threshold" "$tmp/status.out" || fail "plan: $(cat "$tmp/status.out")"
status 2 "compare - -" "$tool" compare - - <"$a"
grep -q "can be read only once" "$tmp/status.err" || fail "compare - -: $(cat "$tmp/status.err")"
status 2 "compare of two missing files" "$tool" compare "$tmp/missing1" "$tmp/missing2"
grep -q "missing1: cannot open" "$tmp/status.err" && grep -q "missing2: cannot open" "$tmp/status.err" \
  || fail "both missing files are named: $(cat "$tmp/status.err")"
status 2 "compare of malformed UTF-8" "$tool" compare "$a" "$tmp/bad.txt"
status 2 "compare of a file over --max-bytes" "$tool" compare --max-bytes 300 "$a" "$a"
grep -q "harbour-a.txt: larger than 300 bytes (--max-bytes)" "$tmp/status.err" || fail "size limit: $(cat "$tmp/status.err")"
status 2 "fingerprint of a missing file" "$tool" fingerprint "$a" "$tmp/missing.txt"
[ ! -s "$tmp/status.out" ] && grep -q "missing.txt: cannot open" "$tmp/status.err" || fail "missing file: $(cat "$tmp/status.err")"
status 2 "standard input twice" "$tool" fingerprint - --jsonl - </dev/null
status 2 "--threads past 16 per CPU" "$tool" fingerprint --threads 100000 "$a"
grep -q "at most" "$tmp/status.err" || fail "--threads 100000: $(cat "$tmp/status.err")"
for cmd in "compare $a $a" "fingerprint $a" "fingerprint --format binary $a" "dedup $a $samples/harbour-b.txt"; do
  # shellcheck disable=SC2086
  status 3 "$cmd to a full device" sh -c "\"\$@\" >/dev/full" - "$tool" $cmd
  grep -q "cannot write the output: No space left on device" "$tmp/status.err" || fail "$cmd: $(cat "$tmp/status.err")"
done
# A report cut short on standard output says so (a file output is left as
# it was): here by a limit on file sizes, after the first 32 KiB.
"$tool" index create "$tmp/ix" 2>/dev/null
/usr/bin/python3 - "$a" >"$tmp/many.jsonl" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
for i in range(2000):
    print(json.dumps({"id": i, "text": text}))
PY
"$tool" index add "$tmp/ix" --jsonl "$tmp/many.jsonl" --max-matches 3 >/dev/null 2>&1
for cmd in "dedup --jsonl $tmp/many.jsonl" "index query $tmp/ix --jsonl $tmp/many.jsonl" "fingerprint --jsonl $tmp/many.jsonl"; do
  # shellcheck disable=SC2086
  status 3 "$cmd cut short" bash -c "ulimit -f 32; \"\$@\" >$tmp/cut" - "$tool" $cmd
  [ "$(stat -c %s "$tmp/cut")" -eq 32768 ] && grep -q "(larger than the limit on file sizes: ulimit -f): the .* is incomplete" "$tmp/status.err" \
    || fail "$cmd cut short: $(stat -c %s "$tmp/cut") bytes: $(cat "$tmp/status.err")"
done

# --output writes its file whole or not at all: on a failure, or when the
# run is interrupted or killed, nothing is left under its name or beside it
# (while it runs, the file has no name).
mkdir "$tmp/outdir"
status 0 "fingerprint --output" "$tool" fingerprint --format binary --output "$tmp/outdir/a.vfp" "$a"
[ "$(ls -A "$tmp/outdir")" = a.vfp ] && [ ! -s "$tmp/status.out" ] || fail "--output: $(ls -A "$tmp/outdir")"
"$tool" fingerprint --fingerprints "$tmp/outdir/a.vfp" | cmp -s - <("$tool" fingerprint "$a") || fail "--output content"
status 2 "fingerprint --output of a missing file" "$tool" fingerprint --output "$tmp/outdir/b.vfp" "$a" "$tmp/missing"
status 3 "--output into a missing directory" "$tool" dedup --output "$tmp/nodir/x" "$a"
mkfifo "$tmp/fifo"
for sig in TERM KILL; do
  "$tool" fingerprint --output "$tmp/outdir/c.jsonl" "$tmp/fifo" 2>/dev/null &
  pid=$!
  exec 7>"$tmp/fifo"  # the run now waits for the rest of its input
  for _ in $(seq 100); do ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$tmp/outdir/" && break; sleep 0.05; done
  ls -l "/proc/$pid/fd" | grep -q "$tmp/outdir/.*(deleted)" || fail "no unnamed output file: $(ls -l "/proc/$pid/fd")"
  [ "$(ls -A "$tmp/outdir")" = a.vfp ] || fail "a named file beside the output while it is written: $(ls -A "$tmp/outdir")"
  kill -"$sig" "$pid"
  wait "$pid" 2>/dev/null
  [ $? -eq $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: the run does not end by its signal"
  exec 7>&-
  [ "$(ls -A "$tmp/outdir")" = a.vfp ] || fail "SIG$sig: the run left: $(ls -A "$tmp/outdir")"
done

# What is not a plain file is written as it is, never replaced: a FIFO, a
# symbolic link (the file it names is replaced, the link stays) and
# /dev/fd/1, appended to as the shell opened it (tried on that name, which
# nothing can be renamed over, rather than on /dev/stdout).
"$tool" fingerprint "$a" >"$tmp/expected"
timeout 20 cat "$tmp/fifo" >"$tmp/from-fifo" &  # (a FIFO replaced would hold it forever)
reader=$!
status 0 "--output FIFO" "$tool" fingerprint --output "$tmp/fifo" "$a"
wait "$reader"
[ -p "$tmp/fifo" ] && cmp -s "$tmp/from-fifo" "$tmp/expected" || fail "--output FIFO: $(ls -l "$tmp/fifo")"
ln -s outdir/a.vfp "$tmp/link"
status 0 "--output LINK" "$tool" fingerprint --output "$tmp/link" "$a"
[ -L "$tmp/link" ] && cmp -s "$tmp/outdir/a.vfp" "$tmp/expected" || fail "--output LINK: $(ls -l "$tmp/link")"
[ "$(ls -A "$tmp/outdir")" = a.vfp ] || fail "--output LINK left: $(ls -A "$tmp/outdir")"
echo before >"$tmp/appended"
"$tool" fingerprint --output /dev/fd/1 "$a" >>"$tmp/appended" || fail "--output /dev/fd/1"
cmp -s "$tmp/appended" <(echo before; cat "$tmp/expected") || fail "--output /dev/fd/1: $(head -c 200 "$tmp/appended")"
echo "cli ok"
