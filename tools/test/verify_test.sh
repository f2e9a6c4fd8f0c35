#!/usr/bin/env bash
# vorn-text dedup --verify exact from the command line: its pair records and
# removed documents carry the true similarity, stored shingle sets give the
# same answer as the texts (binary and JSON fingerprints), and missing,
# damaged, cut or foreign sets stop the run with status 2, naming the file.
# Usage: verify_test.sh VORN_TEXT
set -u
tool=$(realpath "$1")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1

# Two families of a 300-word text and copies with a few words replaced, and
# an unrelated text, as files.
mkdir corpus other
/usr/bin/python3 - <<'PY'
import random
random.seed(5)
def words(n): return [f"w{random.randrange(100000)}" for _ in range(n)]
for family in "ab":
    base = words(300)
    for member, edits in enumerate((0, 6, 12)):
        text = list(base)
        for _ in range(edits): text[random.randrange(300)] = words(1)[0]
        open(f"corpus/{family}{member}.txt", "w").write(" ".join(text))
open("corpus/lone.txt", "w").write(" ".join(words(300)))
open("other/x.txt", "w").write(" ".join(words(300)))
PY

"$tool" dedup --verify exact --keep last --write-removed removed.jsonl corpus >texts.out 2>err \
  || fail "exit $?: $(cat err)"
grep -q "compared by their shingle sets" err || fail "summary: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "exact output: $(cat texts.out removed.jsonl)"
import json
def shingles(path):
    w = open(path).read().split()
    return {tuple(w[i:i + 3]) for i in range(len(w) - 2)}
def true(a, b):
    x, y = shingles(a), shingles(b)
    return len(x & y) / len(x | y)
pairs = [json.loads(l) for l in open("texts.out") if '"pair"' in l]
assert len(pairs) == 6, pairs
for p in pairs:
    assert p["similarity"] == true(p["a"], p["b"]) and p["similarity"] >= 0.65, p
    assert p["estimate"] * 128 == int(p["estimate"] * 128), p
removed = [json.loads(l) for l in open("removed.jsonl")]
assert [r["id"] for r in removed] == ["corpus/a0.txt", "corpus/a1.txt", "corpus/b0.txt", "corpus/b1.txt"], removed
for r in removed:
    assert r["similarity"] == true(r["id"], r["survivor"]), r
PY
"$tool" dedup --verify exact --format csv corpus >texts.csv 2>/dev/null || fail "csv exit $?"
head -1 texts.csv | grep -qx 'type,cluster,a,b,similarity,estimate' || fail "csv header: $(head -1 texts.csv)"
awk -F, 'NF != 6 { exit 1 }' texts.csv || fail "csv rows of another width: $(cat texts.csv)"

# Stored sets beside stored fingerprints, in both formats: the same answer.
for format in binary json; do
  "$tool" fingerprint --format $format --shingles --output "fp.$format" corpus || fail "fingerprint $format exit $?"
  [ "$(head -c 8 "fp.$format.shingles")" = VORNSHS1 ] || fail "sets header"
  "$tool" dedup --verify exact --fingerprints "fp.$format" >stored.out 2>err || fail "stored $format: $(cat err)"
  cmp -s stored.out texts.out || fail "stored $format: $(diff stored.out texts.out)"
done
"$tool" fingerprint --shingles corpus >/dev/null 2>err
[ $? -eq 2 ] && grep -q -- "--output FILE" err || fail "--shingles without --output: $(cat err)"

expect_refused() {  # WHAT PATTERN: dedup --verify exact over fp.binary stops with status 2, saying PATTERN
  "$tool" dedup --verify exact --fingerprints fp.binary >out 2>err
  [ $? -eq 2 ] && [ ! -s out ] && grep -q -- "$2" err || fail "$1: $(cat err)"
}
cp fp.binary.shingles good.shingles
size=$(stat -c %s good.shingles)
# A byte changed inside a set, the file cut short, a foreign file, another
# version, sets stored for other fingerprints, none at all.
cp good.shingles fp.binary.shingles
printf '\x55' | dd of=fp.binary.shingles bs=1 seek=$((size / 2)) conv=notrunc status=none
expect_refused "damaged" "fp.binary.shingles: damaged at byte [0-9]*: its checksum does not match"
head -c $((size - 20)) good.shingles >fp.binary.shingles
expect_refused "cut" "fp.binary.shingles: damaged at byte"
cp fp.binary fp.binary.shingles
expect_refused "foreign" "fp.binary.shingles: not a file of stored shingle sets"
{ printf VORNSHS9; tail -c +9 good.shingles; } >fp.binary.shingles
expect_refused "version" "of a version this program does not read"
"$tool" fingerprint --format binary --shingles --output other.bin other || fail "other exit $?"
cp other.bin.shingles fp.binary.shingles
expect_refused "other sets" "stored for other fingerprints"
rm fp.binary.shingles
expect_refused "missing" "fp.binary.shingles: No such file or directory: no shingle sets stored beside fp.binary"
# Without --verify exact the sets are not needed.
"$tool" dedup --fingerprints fp.binary >/dev/null 2>err || fail "estimate without sets: $(cat err)"
"$tool" dedup --verify approximate corpus >/dev/null 2>&1
[ $? -eq 2 ] || fail "--verify takes estimate or exact"
echo "verify: ok"
