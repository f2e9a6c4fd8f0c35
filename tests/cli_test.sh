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
"$tool" fingerprint "$samples/harbour-a.txt" "$tmp/bad.txt" "$tmp/missing.txt" >"$tmp/out" 2>"$tmp/err"
[ $? -ne 0 ] || fail "errors must give a non-zero exit"
[ "$(wc -l <"$tmp/out")" -eq 1 ] || fail "only the good file's record is printed"
grep -q "bad.txt: not well-formed UTF-8" "$tmp/err" || fail "malformed message: $(cat "$tmp/err")"
grep -q "missing.txt: cannot open" "$tmp/err" || fail "missing message: $(cat "$tmp/err")"

"$tool" compare "$samples/harbour-a.txt" >/dev/null 2>&1 && fail "compare needs two files"
echo "cli ok"
