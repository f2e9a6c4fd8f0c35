#!/usr/bin/env bash
# vorn-text dedup's kept corpus: the survivor each --keep rule picks (ties,
# a missing member, a member that is not a number), the kept records byte for
# byte and the removed ones with their survivors making up the input exactly,
# the same whatever the thread count, gzip and zstd by the file's name at
# any level, compressed files decoded again and piped inputs copied, the
# rows of --records documents agreeing with the removed ones, and what
# cannot be written refused before any work.
# Usage: survivors_test.sh VORN_TEXT
set -u
tool=$(realpath "$1")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1

# Two clusters among singletons: x1, x2 (x1 and five words more), x3 (x1 with
# two words changed and three fewer); y1 and y2 the same text; an empty text.
# Scores: x2 and x3 tie at the top; y1 has none. Spacing and escapes vary, so
# that a record rewritten rather than copied would show.
/usr/bin/python3 - <<'PY'
import json, random
random.seed(11)
def words(n): return [f"w{random.randrange(100000)}" for _ in range(n)]
base = words(300)
x3 = base[:-3]; x3[10] = "changed"; x3[200] = "also"
docs = [
    ("x1", " ".join(base), 5), ("s1", " ".join(words(300)), 100), ("y1", " ".join(words(250)), None),
    ("x2", " ".join(base + words(5)), 9), ("empty", "", 1), ("x3", " ".join(x3), 9),
    ("y2", None, 1), ("s2", " ".join(words(280)), 0),
]
with open("corpus.jsonl", "w") as f:
    y_text = docs[2][1]
    for i, (id, text, score) in enumerate(docs):
        text = y_text if text is None else text
        rec = {"id": id, "text": text}
        if score is not None: rec["score"] = score
        sep = (", ", ": ") if i % 2 else (",", ":")
        f.write(json.dumps(rec, separators=sep, ensure_ascii=bool(i % 3)) + ("\r\n" if i == 3 else "\n"))
PY

expect_survivors() {  # RULE X Y: the removed documents and their survivors under --keep RULE
  local rule=$1 x=$2 y=$3
  "$tool" dedup --jsonl corpus.jsonl --keep "$rule" --write-kept "kept-$rule.jsonl" --records documents \
    --write-removed "removed-$rule.jsonl" >"out-$rule" 2>err || fail "--keep $rule: exit $?: $(cat err)"
  /usr/bin/python3 - "$rule" "$x" "$y" <<'PY' || fail "--keep $rule"
import json, sys
rule, x, y = sys.argv[1:]
lines = open("corpus.jsonl", "rb").read().split(b"\n")[:-1]
kept = open(f"kept-{rule}.jsonl", "rb").read().split(b"\n")[:-1]
removed = [json.loads(l) for l in open(f"removed-{rule}.jsonl")]
want = {m: x for m in ("x1", "x2", "x3") if m != x} | {m: y for m in ("y1", "y2") if m != y}
assert {r["id"]: r["survivor"] for r in removed} == want, (removed, want)
assert [r["id"] for r in removed] == sorted(want, key=lambda m: [json.loads(l)["id"] for l in lines].index(m))
for r in removed:
    assert 0.9 <= r["similarity"] <= 1 and r["similarity"] * 128 == int(r["similarity"] * 128), r
# The kept records are the input's other lines, byte for byte, in input order.
assert kept == [l for l in lines if json.loads(l)["id"] not in want], kept
# --records documents: every member of a cluster, by cluster, with the survivor and similarity of the removed.
documents = [json.loads(l) for l in open(f"out-{rule}")]
assert [d["id"] for d in documents] == ["x1", "x2", "x3", "y1", "y2"], documents
assert [d["cluster"] for d in documents] == [1, 1, 1, 2, 2], documents
similarity = {r["id"]: r["similarity"] for r in removed}
assert all(d["survivor"] == want.get(d["id"], d["id"]) and d["similarity"] == similarity.get(d["id"], 1)
           for d in documents), documents
PY
}
expect_survivors first x1 y1
expect_survivors last x3 y2
expect_survivors longest x2 y1
expect_survivors shortest x3 y1
expect_survivors score x2 y2
grep -q "5 documents kept, 3 removed" err || fail "summary: $(cat err)"

# The same files whatever the thread count, and with the clusters alone in
# the smallest memory; compressed by their names.
for options in "--threads 1" "--threads 3" "--clusters-only --memory 64K --tmp ."; do
  # shellcheck disable=SC2086
  "$tool" dedup $options --jsonl corpus.jsonl --keep score --write-kept kept.jsonl.gz \
    --write-removed removed.zst >/dev/null 2>err || fail "$options: $(cat err)"
  gzip -dc kept.jsonl.gz | cmp -s - kept-score.jsonl || fail "gzip kept output, $options"
  zstd -q -dc removed.zst | cmp -s - removed-score.jsonl || fail "zstd removed output, $options"
done

# Files are kept by their paths; a cluster's first path survives.
mkdir dir
/usr/bin/python3 -c '
import json
for l in open("corpus.jsonl"):
    r = json.loads(l)
    open("dir/" + r["id"] + ".txt", "w").write(r["text"])'
"$tool" dedup dir --write-kept kept.list --write-removed removed.list >/dev/null 2>err || fail "files: $(cat err)"
[ "$(cat kept.list)" = "$(printf 'dir/%s.txt\n' empty s1 s2 x1 y1)" ] || fail "kept paths: $(cat kept.list)"
grep -q '"id":"dir/y2.txt","survivor":"dir/y1.txt","similarity":1}' removed.list || fail "removed: $(cat removed.list)"

# A score that is not a number skips its document, by name (exit 1); it is
# in neither output.
sed -E '4s/"score": ?9/"score": "high"/' corpus.jsonl >bad.jsonl
"$tool" dedup --jsonl bad.jsonl --keep score --write-kept kept.jsonl --write-removed removed.jsonl >/dev/null 2>err
[ $? -eq 1 ] || fail "a score that is not a number gives exit status 1"
grep -q 'id "x2" (bad.jsonl line 4): "score" is not a number (--keep score)' err || fail "message: $(cat err)"
grep -q '"x2"' kept.jsonl removed.jsonl && fail "a skipped document written"

# A compressed file's records are kept in memory as it is first read (it is
# decoded once), piped JSON Lines (compressed here) copied to the temporary
# directory, and the kept records taken from the copy. Either way they
# come byte for byte, a record longer than a read (1 MiB) too, a last one
# without its line feed given one, and no copy is left afterwards, also when
# damaged data stops the run midway.
/usr/bin/python3 -c '
import json, random
random.seed(5)
text = " ".join(f"long{random.randrange(10**6)}" for _ in range(150000))
print(json.dumps({"id": "long", "text": text, "score": 3}), end="")' >long.jsonl
cat corpus.jsonl long.jsonl >big.jsonl
{ cat kept-first.jsonl long.jsonl; echo; } >want.jsonl
zstd -q big.jsonl -o big.jsonl.zst
mkdir spool
for input in big.jsonl.zst -; do
  "$tool" dedup --tmp spool --jsonl "$input" --write-kept kept.jsonl <big.jsonl.zst >/dev/null 2>err || fail "$input: $(cat err)"
  cmp -s kept.jsonl want.jsonl || fail "kept records of $input"
  copied='$'
  [ "$input" = - ] && copied=' \(1\.[0-9]+ MiB of JSON Lines copied to spool'
  grep -qE "6 documents kept, 3 removed$copied" err || fail "summary of $input: $(cat err)"
  [ -z "$(ls -A spool)" ] || fail "the copy of $input left behind: $(ls -A spool)"
done
head -c 200000 big.jsonl.zst >damaged.zst
head -c 1000 /dev/zero >>damaged.zst
tail -c +201001 big.jsonl.zst >>damaged.zst
for input in damaged.zst -; do
  "$tool" dedup --tmp spool --jsonl "$input" --write-kept k.jsonl <damaged.zst >/dev/null 2>err
  [ $? -eq 2 ] && [ ! -e k.jsonl ] && grep -qF -- "$input: damaged zstd data at byte" err || fail "damaged $input: $(cat err)"
  [ -z "$(ls -A spool)" ] || fail "the copy of damaged $input left behind: $(ls -A spool)"
done

# --compression-level: gzip 1 to 9, zstd its negative levels and 1 to 22,
# each decoding to the same records; a level of neither, or without a
# compressed output, is a usage error before any work.
while read -r level out status; do
  rm -f "k.$out"
  "$tool" dedup --jsonl corpus.jsonl --write-kept "k.$out" --compression-level "$level" >/dev/null 2>err
  [ $? -eq "$status" ] || fail "--compression-level $level for .$out: exit $?, expected $status: $(cat err)"
  if [ "$status" -eq 0 ]; then
    case $out in gz) gzip -dc "k.$out" ;; zst) zstd -q -dc "k.$out" ;; esac | cmp -s - kept-first.jsonl ||
      fail "--compression-level $level for .$out: records changed"
    cp "k.$out" "level$level.$out"
  else
    [ ! -e "k.$out" ] && grep -q "compression-level" err || fail "--compression-level $level: $(cat err)"
  fi
done <<'LEVELS'
1 gz 0
9 gz 0
0 gz 2
10 gz 2
-1 gz 2
-7 zst 0
19 zst 0
0 zst 2
23 zst 2
-200000 zst 2
3x zst 2
9999999999 zst 2
1 jsonl 2
LEVELS
[ "$(stat -c %s level-7.zst)" -gt "$(stat -c %s level19.zst)" ] || fail "zstd levels -7 and 19 made the same size"
[ "$(stat -c %s level1.gz)" -gt "$(stat -c %s level9.gz)" ] || fail "gzip levels 1 and 9 made the same size"

# Refused before any work (exit 2, nothing written).
"$tool" fingerprint corpus.jsonl >fp.jsonl 2>/dev/null
for bad in "--keep score dir --write-kept k" "--keep first --jsonl corpus.jsonl" "--write-kept - --jsonl corpus.jsonl" \
           "--fingerprints fp.jsonl --write-kept k" "--list - --write-kept k" "--keep= --jsonl corpus.jsonl --write-kept k" \
           "--records rows --jsonl corpus.jsonl"; do
  # shellcheck disable=SC2086
  "$tool" dedup $bad </dev/null >out 2>err
  [ $? -eq 2 ] || fail "'$bad' must give exit status 2"
  [ ! -s out ] && [ ! -e k ] && [ -s err ] || fail "'$bad': output written or no message"
done
# --- A rank member: integers compared exactly (past 2^53, and against
# doubles), null or missing ranking below every number while the document
# stays in the run (kept or removed, never neither), an integer past 64 bits
# named and skipped.
/usr/bin/python3 - <<'PY'
import json, random
random.seed(17)
base = [f"w{random.randrange(100000)}" for _ in range(300)]
def text(i): return " ".join(base + [f"extra{i}"])
rows = [("older", 1704379200000000000), ("newer", 1704379200000000100), ("half", 1704379200000000050.5),
        ("null", None), ("none", "missing")]
with open("times.jsonl", "w") as f:
    for i, (id, t) in enumerate(rows):
        rec = {"id": id, "text": text(i)}
        if t != "missing": rec["t"] = t
        line = json.dumps(rec)
        # The double as a literal of its own (1704379200000000050.5 rounds
        # to ...000 as a double, below both integers).
        f.write(line.replace("1.70437920000000005e+18", "1704379200000000050.5") + "\n")
    f.write(json.dumps({"id": "huge", "text": text(9), "t": 10**25}) + "\n")
PY
"$tool" dedup --jsonl times.jsonl --keep t --write-kept kept.jsonl --write-removed removed.jsonl >/dev/null 2>err
[ $? -eq 1 ] && grep -q 'id "huge" (times.jsonl line 6): "t" is 10000000000000000000000000, an integer beyond 64 bits' err \
  || fail "an integer past 64 bits: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "exact ranks: $(cat kept.jsonl removed.jsonl)"
import json
kept = [json.loads(l)["id"] for l in open("kept.jsonl")]
removed = {json.loads(l)["id"]: json.loads(l)["survivor"] for l in open("removed.jsonl")}
assert kept == ["newer"], kept
assert removed == {m: "newer" for m in ("older", "half", "null", "none")}, removed
PY
# With null and missing alone, the first in input order survives.
grep -e '"null"' -e '"none"' times.jsonl >nulls.jsonl
"$tool" dedup --jsonl nulls.jsonl --keep t --write-kept kept.jsonl --write-removed removed.jsonl >/dev/null 2>err \
  && grep -q '"id": "null"' kept.jsonl && grep -q '"id":"none","survivor":"null"' removed.jsonl || fail "nulls: $(cat err)"

# --- Rules that cannot rank: the id or the text member before any work; a
# member no document has (a slip for a rule, or a name none has) once the
# documents are read, naming the rule it looks like. Nothing is written.
while IFS='|' read -r rule says; do
  rm -f k.jsonl
  "$tool" dedup --jsonl corpus.jsonl --keep "$rule" --write-kept k.jsonl >out 2>err
  [ $? -eq 2 ] && [ ! -e k.jsonl ] && [ ! -s out ] && grep -qF -- "$says" err || fail "--keep $rule: $(cat err)"
done <<'RULES'
text|--keep text: the member "text" holds each document's text, not a number to rank it by
id|--keep id: the member "id" holds each document's id, not a number to rank it by
Longest|--keep Longest: no document has a member "Longest" to rank by: did you mean the rule longest?
long|--keep long: no document has a member "long" to rank by: did you mean the rule longest?
shortset|did you mean the rule shortest?
newest|--keep newest: no document has a member "newest" to rank by (the rules are first, last, longest and shortest
RULES
grep -q "taken as the name of a member, not the rule" err && fail "--keep newest is no slip for a rule"
"$tool" dedup --jsonl corpus.jsonl --keep Longest --write-kept k.jsonl >/dev/null 2>err
grep -q -- "--keep Longest: taken as the name of a member, not the rule longest" err || fail "no early word: $(cat err)"
"$tool" dedup --jsonl corpus.jsonl --text-field score --keep score --write-kept k.jsonl >/dev/null 2>err
[ $? -eq 2 ] && grep -q 'the member "score" holds each document' err || fail "--text-field score --keep score: $(cat err)"
# An id member no document has is said, not left to FILE:LINE silently.
"$tool" dedup --jsonl corpus.jsonl --id-field nope >/dev/null 2>err
grep -q 'no JSON Lines document has the member "nope": each is named FILE:LINE' err || fail "--id-field nope: $(cat err)"
"$tool" dedup --jsonl corpus.jsonl >/dev/null 2>err
grep -q "no JSON Lines document has" err && fail "a corpus with ids warned: $(cat err)"

# --- A path holding a line feed (or ending in a carriage return) cannot go
# in a list of paths one a line, which --list would read as other paths:
# refused before any output, with -0 suggested; -0 lists it, and reads it.
mkdir odd
cp dir/s1.txt "odd/two
lines.txt"
cp dir/s2.txt "odd/cr$(printf '\r')"
cp dir/x1.txt odd/plain.txt
for name in 'cr\\u000d' 'two\\u000alines.txt'; do
  "$tool" dedup odd --write-kept odd.list >out 2>err
  [ $? -eq 2 ] && [ ! -e odd.list ] && [ ! -s out ] && grep -q "$name\": a path that .* -0 (--null) writes the kept paths NUL-separated" err \
    || fail "a kept path $name: $(cat err)"
  rm -f odd/cr*
done
cp dir/s2.txt "odd/cr$(printf '\r')"
"$tool" dedup -0 odd --write-kept odd.list >/dev/null 2>err || fail "-0: $(cat err)"
"$tool" fingerprint -0 --list odd.list 2>/dev/null | grep -c '"file":"odd/' | grep -qx 3 || fail "-0 list: $(od -c odd.list)"
# ... unless the path is removed as a near-duplicate: only kept paths are listed.
cp "odd/two
lines.txt" odd/a-copy.txt
rm "odd/cr$(printf '\r')"
"$tool" dedup odd --write-kept odd.list >/dev/null 2>err || fail "a removed path with a line feed: $(cat err)"
[ "$(cat odd.list)" = "$(printf 'odd/a-copy.txt\nodd/plain.txt')" ] || fail "kept: $(cat odd.list)"

# --- An input changed between the readings: a kept record edited in place
# (same length) after the first reading stops the run (exit 2), nothing
# written. The second input, a pipe, holds the run until the edit is made;
# read from its copy, it is never opened again.
cp corpus.jsonl edited.jsonl
mkfifo more.fifo
"$tool" dedup --jsonl edited.jsonl --jsonl more.fifo --write-kept k.jsonl >out 2>err &
pid=$!
exec 8>more.fifo  # once open, the run has read edited.jsonl
/usr/bin/python3 -c '
data = open("edited.jsonl", "rb").read()
at = data.index(b"\"s1\"") + 20
with open("edited.jsonl", "r+b") as f:
    f.seek(at)
    f.write(b"EDITED")'
echo '{"id": "piped", "text": "a document of its own from the pipe"}' >&8
exec 8>&-
timeout 60 tail --pid="$pid" -f /dev/null || fail "the run waits for the pipe again"
wait "$pid"
[ $? -eq 2 ] && [ ! -e k.jsonl ] && grep -q "edited.jsonl: changed since it was read (a record reads differently the second time)" err \
  || fail "a record edited between the readings: $(cat err)"
# Unchanged, the same run keeps the piped document too.
"$tool" dedup --jsonl corpus.jsonl --jsonl more.fifo --write-kept k.jsonl >/dev/null 2>err &
pid=$!
echo '{"id": "piped", "text": "a document of its own from the pipe"}' >more.fifo
timeout 60 tail --pid="$pid" -f /dev/null || fail "the run waits for the pipe again"
wait "$pid" && grep -q '"piped"' k.jsonl || fail "a named pipe with --write-kept: $(cat err)"
echo "survivors ok"
