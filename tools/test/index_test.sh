#!/usr/bin/env bash
# vorn-text index end to end: its answers equal dedup's over the same
# documents (added in two batches, queried, after removals); names, repeated
# and unknown ids, --output and the list of matches cut short; a header it
# does not understand, damaged files and a second writer, each refused with
# a clear message and its exit status, and --wait for a while; list, export
# and an index built from its export, --replace and --missing-ok; and a real
# `index add` (with --replace too) killed at many moments (SIGKILL after
# varied delays, and at chosen system calls through strace) or failing on a
# full disk, each time leaving the index as it was before the add or with
# all of it.
# Usage: index_test.sh VORN_TEXT SAMPLES_DIR
set -u
tool=$(realpath "$1") samples=$(realpath "$2")
py=/usr/bin/python3
# In memory where there is a tmpfs: each add syncs what it writes, and the
# crash rounds below would wait on the disk, not on the index.
tmp=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1

# --- A corpus as JSON Lines: texts, edited copies (some of copies), exact
# copies in other case, a text without words; split into batches A, B and Q.
"$py" - "$samples/harbour-a.txt" <<'PY'
import json, random, sys
rng = random.Random(13)
base = open(sys.argv[1]).read().split()
vocab = [w for w in set(base)] + ["w%d" % i for i in range(2000)]
def text(n): return [rng.choice(vocab) for _ in range(n)]
def edit(words, f):
    words = list(words)
    for _ in range(round(f * len(words))):
        words[rng.randrange(len(words))] = rng.choice(vocab)
    return words
docs = []
for i in range(40):
    if docs and rng.random() < 0.5:
        src = rng.choice(docs)[1]
        kind = rng.random()
        words = [w.upper() for w in src] if kind < 0.2 else edit(src, rng.uniform(0.0, 0.12))
    else:
        words = text(rng.randint(60, 200))
    docs.append(("doc%02d" % i, words))
docs.append(("empty", []))
out = {n: open(n + ".jsonl", "w") for n in "ABQ"}
for i, (id, words) in enumerate(docs):
    which = "A" if i < 20 else "B" if i < 32 else "Q"
    out[which].write(json.dumps({"id": id, "text": " ".join(words)}) + "\n")
PY

# Pairs of `dedup` output and of index reports, one "earlier later similarity" a line.
dedup_pairs() { "$py" -c '
import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    if r["type"] == "pair": print(r["a"], r["b"], r["similarity"])' "$1" | sort; }
index_pairs() { "$py" -c '
import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    for m in r["matches"]: print(m["id"], r["id"], m["similarity"])' "$1" | sort; }
# dedup's pairs whose later document is in FILE's ids (JSON Lines).
later_in() { "$py" -c '
import json, sys
ids = {json.loads(l)["id"] for l in open(sys.argv[1])}
for l in sys.stdin:
    if l.split()[1] in ids: sys.stdout.write(l)' "$1"; }
stat_of() { "$tool" index stats "$1" | sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p"; }

"$tool" index create ix --threshold 0.6 2>err || fail "create: $(cat err)"
grep -q "threshold 0.6: " err || fail "create says its banding: $(cat err)"
"$tool" index create ix 2>err && fail "create over an index"
grep -q "already an index" err || fail "create over an index: $(cat err)"
"$tool" index add ix --jsonl A.jsonl >outA 2>err || fail "add A exit $?: $(cat err)"
"$tool" index add ix --jsonl B.jsonl >outB 2>err || fail "add B exit $?: $(cat err)"
grep -q "12 documents (0 skipped, 0 without words), 12 added" err || fail "add B summary: $(cat err)"
"$tool" dedup --threshold 0.6 --jsonl A.jsonl --jsonl B.jsonl >dedupAB 2>/dev/null
dedup_pairs dedupAB >expectedAB
[ "$(wc -l <expectedAB)" -ge 8 ] || fail "the corpus has too few pairs: $(cat expectedAB)"
diff <(cat outA outB >outAB; index_pairs outAB) expectedAB >/dev/null || fail "add reports other pairs than dedup:
$(diff <(index_pairs outAB) expectedAB)"
diff <(index_pairs outB) <(later_in B.jsonl <expectedAB) >/dev/null || fail "batch B's report is not its pairs"
"$py" - outB A.jsonl <<'PY' || fail "stored flags: $(cat outB)"
import json, sys
a = {json.loads(l)["id"] for l in open(sys.argv[2])}
for l in open(sys.argv[1]):
    for m in json.loads(l)["matches"]:
        assert m["stored"] == (m["id"] in a), m
PY

# Query: the same report, nothing added (the empty document is counted as
# without words).
"$tool" index query ix --jsonl Q.jsonl >outQ 2>err || fail "query exit $?: $(cat err)"
grep -q "1 without words" err || fail "query summary: $(cat err)"
"$tool" dedup --threshold 0.6 --jsonl A.jsonl --jsonl B.jsonl --jsonl Q.jsonl >dedupABQ 2>/dev/null
diff <(index_pairs outQ) <(dedup_pairs dedupABQ | later_in Q.jsonl) >/dev/null || fail "query reports other pairs:
$(diff <(index_pairs outQ) <(dedup_pairs dedupABQ | later_in Q.jsonl))"
[ "$(stat_of ix documents)" = 32 ] || fail "query added documents"

# Ids already in the index, or earlier in the run, are named and skipped;
# nothing else changes. A document without an id is stored as FILE:LINE.
printf '{"id": "doc00", "text": "x"}\n{"text": "no id here"}\n{"id": "new", "text": "a"}\n' >C.jsonl
printf '{"id": "new", "text": "b"}\n' >D.jsonl
"$tool" index add ix --jsonl C.jsonl --jsonl D.jsonl >/dev/null 2>err
[ $? -eq 1 ] || fail "repeated ids: exit 1 expected: $(cat err)"
grep -q '"doc00" (C.jsonl line 1): id already in the index: skipped' err &&
  grep -q '"new" (D.jsonl line 1): id seen before in this run: skipped' err || fail "repeated ids not named: $(cat err)"
[ "$(stat_of ix documents)" = 34 ] || fail "repeated ids added"
"$tool" index remove ix C.jsonl:2 new 2>err || fail "C.jsonl:2 is not the name of the document without an id: $(cat err)"

# --output: the report whole under its name, or nothing and nothing added
# (a report that cannot be written adds nothing: exit 3). Copies of stored
# documents under other ids, each matching its original.
"$py" -c '
import json, sys
for l in list(open("A.jsonl"))[:3]:
    r = json.loads(l)
    print(json.dumps({"id": "copy of " + r["id"], "text": r["text"]}))' >E.jsonl
"$tool" index add ix --jsonl E.jsonl >/dev/full 2>err
[ $? -eq 3 ] && grep -q "cannot write the output: No space left on device (the file system is full): the report is incomplete; nothing added" err ||
  fail "report to a full device: $(cat err)"
"$tool" index add ix --jsonl E.jsonl --output nodir/report 2>err
[ $? -eq 3 ] && [ "$(stat_of ix documents)" = 32 ] || fail "report into a missing directory: $(cat err)"
"$tool" index add ix --jsonl E.jsonl --output report 2>err || fail "add --output: $(cat err)"
[ "$(stat_of ix documents)" = 35 ] && [ "$(grep -c '"similarity":1,"stored":true' report)" = 3 ] ||
  fail "add --output: $(stat_of ix documents) documents, $(cat report)"
"$py" -c '
import json, sys
for l in open("E.jsonl"): sys.stdout.write(json.loads(l)["id"] + "\0")' >copies
"$tool" index remove ix --ids copies -0 2>err || fail "remove -0: $(cat err)"
[ "$(stat_of ix documents)" = 32 ] || fail "remove -0 left $(stat_of ix documents)"
# At most N matches listed, the most similar, and the others counted.
"$py" - "$samples/harbour-a.txt" <<'PY' >V.jsonl
import json, sys
words = open(sys.argv[1]).read().split()
for name, edits in (("two edits", (5, 40)), ("one edit", (60,)), ("three edits", (10, 20, 30))):
    w = list(words)
    for at in edits: w[at] = "zz%d" % at
    print(json.dumps({"id": name, "text": " ".join(w)}))
PY
"$tool" index create mm 2>/dev/null && "$tool" index add mm --jsonl V.jsonl >/dev/null 2>&1 || fail "index mm"
"$tool" index query mm --max-matches 1 "$samples/harbour-a.txt" >out1 2>/dev/null || fail "query --max-matches"
grep -q '"matches":\[{"id":"one edit","similarity":0\.[0-9]*,"stored":true}\],"unlisted":2}$' out1 ||
  fail "--max-matches 1: $(cat out1)"

# Unknown ids: all named, exit 2, nothing removed; then a removal.
generation=$(stat_of ix generation)
"$tool" index remove ix doc01 nope doc02 'also "nope"' 2>err && fail "unknown ids removed"
grep -q 'not in the index: "nope"' err && grep -q 'not in the index: "also \\"nope\\""' err ||
  fail "unknown ids not named: $(cat err)"
[ "$(stat_of ix generation)" = "$generation" ] || fail "a refused removal changed the index"
removed=$(head -6 A.jsonl | "$py" -c 'import json, sys; print("\n".join(json.loads(l)["id"] for l in sys.stdin))')
echo "$removed" | "$tool" index remove ix --ids - 2>err || fail "remove exit $?: $(cat err)"
grep -q "6 documents removed; the index holds 26" err || fail "remove summary: $(cat err)"
"$tool" index query ix --jsonl Q.jsonl >outQ2 2>/dev/null || fail "query after remove"
"$py" -c '
import json, sys
gone = set(sys.argv[2].split())
for l in open(sys.argv[1]):
    if json.loads(l)["id"] not in gone: sys.stdout.write(l)' A.jsonl "$removed" >A-left.jsonl
"$tool" dedup --threshold 0.6 --jsonl A-left.jsonl --jsonl B.jsonl --jsonl Q.jsonl >dedupLeft 2>/dev/null
diff <(index_pairs outQ2) <(dedup_pairs dedupLeft | later_in Q.jsonl) >/dev/null || fail "query after remove:
$(diff <(index_pairs outQ2) <(dedup_pairs dedupLeft | later_in Q.jsonl))"

# --- Refusals: a header it does not understand, damage, a second writer.
crc32c() { "$py" -c '
import sys
def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF
body = sys.stdin.buffer.read()
sys.stdout.write("%scrc %08x\n" % (body.decode(), crc32c(body)))' | sed 's/^crc /checksum /'; }
cp -a ix newer
grep -v '^checksum' ix/MANIFEST | sed 's/^version 1$/version 3/' | crc32c >newer/MANIFEST
for cmd in "stats newer" "query newer --jsonl Q.jsonl" "add newer --jsonl Q.jsonl" "remove newer doc10"; do
  # shellcheck disable=SC2086
  "$tool" index $cmd >/dev/null 2>err
  [ $? -eq 2 ] || fail "$cmd: exit 2 expected for a newer index"
  grep -q "index format version 3; this vorn-text reads versions 1 and 2" err || fail "$cmd: $(cat err)"
done
cp -a ix damaged
segment=$(ls damaged | grep '^seg-' | tail -1)
printf 'X' | dd of="damaged/$segment" bs=1 seek=5000 conv=notrunc status=none
"$tool" index query damaged --jsonl A.jsonl --jsonl B.jsonl >/dev/null 2>err
[ $? -eq 2 ] && grep -q "$segment: damaged: record of document 0: checksum mismatch" err || fail "damaged record: $(cat err)"
truncate -s -1 "damaged/$segment"
"$tool" index stats damaged >/dev/null 2>err
[ $? -eq 2 ] && grep -q "$segment: damaged: .* bytes where the manifest records" err || fail "truncated: $(cat err)"
rm "damaged/$segment"
"$tool" index stats damaged >/dev/null 2>err
[ $? -eq 2 ] && grep -q "$segment: missing" err || fail "missing segment: $(cat err)"

flock ix/LOCK sleep 4 &
holder=$!
for _ in $(seq 1 50); do flock -n ix/LOCK true || break; sleep 0.1; done  # until it holds the lock
"$tool" index add ix --jsonl Q.jsonl >/dev/null 2>err
[ $? -eq 2 ] && grep -q "another process is writing to this index" err || fail "second writer: $(cat err)"
kill -0 $holder 2>/dev/null || fail "the second writer waited for the first"
"$tool" index query ix --jsonl Q.jsonl >/dev/null 2>&1 || fail "a reader is refused while a writer writes"
"$tool" index add ix --wait --jsonl Q.jsonl >/dev/null 2>err || fail "--wait: $(cat err)"
kill -0 $holder 2>/dev/null && fail "--wait did not wait for the writer"
wait $holder
# --wait SECONDS: at most that long, then the refusal of one that does not
# wait; --wait=SECONDS the same. A number after a bare --wait is its time.
flock ix/LOCK sleep 3 &
holder=$!
for _ in $(seq 1 50); do flock -n ix/LOCK true || break; sleep 0.1; done
for wait in "--wait 0.5" "--wait=0.5"; do
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$tool" index remove ix $wait doc10 2>err
  [ $? -eq 2 ] && grep -q "another process is writing to this index" err || fail "$wait: $(cat err)"
  took=$((($(date +%s%N) - start) / 1000000))
  [ "$took" -ge 500 ] && [ "$took" -lt 2500 ] || fail "$wait waited $took ms"
done
"$tool" index remove ix --wait 30 --missing-ok no-such-id 2>err || fail "--wait 30: $(cat err)"
kill -0 $holder 2>/dev/null && fail "--wait 30 did not wait for the writer"
wait $holder
"$tool" index remove ix --wait=soon doc10 2>err
[ $? -eq 2 ] && grep -q "wait takes a number of seconds, not soon" err || fail "--wait=soon: $(cat err)"

# --- Listing, exporting, replacing, removing what may be missing.
"$tool" index list ix >list 2>err || fail "list: $(cat err)"
"$py" - list "$(stat_of ix documents)" <<'PY' || fail "list: $(head -3 list)"
import datetime, json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert len(rows) == int(sys.argv[2]) == len({r["id"] for r in rows}), len(rows)
for r in rows:
    added = datetime.datetime.strptime(r["added"], "%Y-%m-%dT%H:%M:%SZ")
    assert abs((datetime.datetime.utcnow() - added).total_seconds()) < 600, r
PY
grep -q '"id":"doc06"' list && ! grep -q '"id":"doc01"' list || fail "list: removed ids listed, or stored ones not"
"$tool" index list ix --format csv --output list.csv 2>err || fail "list --format csv: $(cat err)"
[ "$(head -1 list.csv)" = "id,added" ] && [ "$(($(wc -l <list.csv) - 1))" = "$(wc -l <list)" ] ||
  fail "list --format csv: $(head -3 list.csv)"
# Built again from its export, the index answers as the original.
"$tool" index export ix --output ix.export 2>err && grep -q "$(wc -l <list) documents" err || fail "export: $(cat err)"
"$tool" index create rebuilt --threshold 0.6 2>/dev/null &&
  "$tool" index add rebuilt --fingerprints ix.export >/dev/null 2>&1 || fail "rebuilding from the export"
for q in Q.jsonl A.jsonl B.jsonl; do
  "$tool" index query ix --jsonl $q >q-ix 2>/dev/null && "$tool" index query rebuilt --jsonl $q >q-rebuilt 2>/dev/null &&
    cmp -s q-ix q-rebuilt || fail "the index built from the export answers $q otherwise"
done
"$tool" index list rebuilt | sed 's/"added":"[^"]*"//' >l-rebuilt && sed 's/"added":"[^"]*"//' list >l-ix &&
  cmp -s l-ix l-rebuilt || fail "the rebuilt index lists other ids"
"$tool" index export ix 2>/dev/null | cmp -s - ix.export || fail "export to standard output"
# --replace: the stored document's new version, its line marked, counted;
# without it, refused as before.
"$py" -c '
import json
for l in list(open("B.jsonl"))[:4]:
    r = json.loads(l)
    print(json.dumps({"id": r["id"], "text": r["text"] + " and once more"}))' >B2.jsonl
"$tool" index add rebuilt --jsonl B2.jsonl >/dev/null 2>err
[ $? -eq 1 ] && grep -q "id already in the index" err || fail "add without --replace: $(cat err)"
"$tool" index add rebuilt --replace --jsonl B2.jsonl >replaced 2>err || fail "add --replace: $(cat err)"
grep -q "4 added (4 replacing stored documents)" err && [ "$(stat_of rebuilt documents)" = "$(wc -l <list)" ] ||
  fail "add --replace: $(cat err)"
"$py" - replaced B2.jsonl <<'PY' || fail "add --replace report: $(cat replaced)"
import json, sys
new = {json.loads(l)["id"] for l in open(sys.argv[2])}
for l in open(sys.argv[1]):
    r = json.loads(l)
    assert r["replaced"] is (r["id"] in new), r
    assert all(m["id"] != r["id"] for m in r["matches"]), r  # never its own old version
PY
[ "$(grep -c '"replaced":true' replaced)" -ge 1 ] || fail "add --replace: the new versions match nothing: $(cat replaced)"
# --missing-ok: the unknown named, the others removed.
"$tool" index remove rebuilt --missing-ok doc06 nope doc07 2>err || fail "remove --missing-ok: $(cat err)"
grep -q 'not in the index: "nope"' err && grep -q "2 documents removed (1 ids not in the index)" err ||
  fail "remove --missing-ok: $(cat err)"

# --- Crash safety. Synthetic stored fingerprints: a base index of three
# segments, and a batch whose add writes a segment, merges all four and
# switches the manifest.
"$py" - <<'PY'
import random, struct
rng = random.Random(7)
originals, by_id = [], {}
def record(f, id, lanes):
    id = id.encode()
    f.write(struct.pack("<I", len(id)) + id + struct.pack("<BIIQ", 0, 100, 98, 600))
    f.write(struct.pack("<128Q", *lanes))
def write(name, prefix, n, copies):
    with open(name, "wb") as f:
        f.write(b"VORNSIG1")
        for i in range(n):
            if originals and rng.random() < copies:
                lanes = list(rng.choice(originals))
                for _ in range(rng.randrange(40)): lanes[rng.randrange(128)] = rng.getrandbits(64)
            else:
                lanes = [rng.getrandbits(64) for _ in range(128)]
                originals.append(lanes)
            by_id["%s%d" % (prefix, i)] = lanes
            record(f, "%s%d" % (prefix, i), lanes)
for k in range(3): write("base%d.vfp" % k, "base%d-" % k, 250, 0.2)
write("batch.vfp", "new-", 600, 0.4)
write("probe.vfp", "probe-", 300, 0.9)
# New versions of stored documents: the same again, edited, another page,
# or an exact copy of another stored one; and new ones between them.
with open("replace.vfp", "wb") as f:
    f.write(b"VORNSIG1")
    for k in range(3):
        for i in range(0, 250, 2):
            id, roll = "base%d-%d" % (k, i), rng.random()
            lanes = list(by_id[id]) if roll < 0.5 else list(rng.choice(list(by_id.values())))
            if roll < 0.25 or roll > 0.75:
                for _ in range(rng.randrange(1, 30)): lanes[rng.randrange(128)] = rng.getrandbits(64)
            record(f, id, lanes)
            if i % 10 == 0: record(f, "renewed-%d-%d" % (k, i), [rng.getrandbits(64) for _ in range(128)])
PY
"$tool" index create base 2>/dev/null
for k in 0 1 2; do "$tool" index add base --fingerprints base$k.vfp >/dev/null 2>&1 || fail "base add $k"; done
[ "$(stat_of base segments)" = 3 ] || fail "the base index should have three segments"
"$tool" index query base --fingerprints probe.vfp >old.out 2>/dev/null || fail "query base"
"$tool" index export base --output old.export 2>/dev/null || fail "export base"
old_docs=$(stat_of base documents)
# The add under test (its arguments after the directory), run whole once:
# how long it takes, and the index after it.
set_up_add() {
  add_args=("$@")
  rm -rf full && cp -a base full
  start=$(date +%s%N)
  "$tool" index add full "${add_args[@]}" >/dev/null 2>&1 || fail "full add ${add_args[*]}"
  took=$((($(date +%s%N) - start) / 1000000))
  echo "a whole add ${add_args[*]} takes $took ms"
  "$tool" index query full --fingerprints probe.vfp >new.out 2>/dev/null || fail "query full"
  "$tool" index export full --output new.export 2>/dev/null || fail "export full"
  new_docs=$(stat_of full documents)
  cmp -s old.out new.out && fail "the batch does not change the probe's answers"
}
set_up_add --fingerprints batch.vfp
[ "$(stat_of full segments)" = 1 ] || fail "the add should merge the four segments"

# After a killed add: the index opens, its counts agree with its answers,
# and these are the old or the new ones.
outcomes=$tmp/outcomes
: >"$outcomes"
check_after_kill() {  # DIR WHAT
  local dir=$1 what=$2 docs
  docs=$(stat_of "$dir" documents) || fail "$what: stats fails after the kill"
  "$tool" index query "$dir" --fingerprints probe.vfp >after.out 2>err || fail "$what: query: $(cat err)"
  # Every stored document, in order: a replaced one is there in its old
  # version or its new one, never in neither nor in both.
  "$tool" index export "$dir" --output after.export 2>err || fail "$what: export: $(cat err)"
  if cmp -s after.out old.out && cmp -s after.export old.export && [ "$docs" = "$old_docs" ]; then
    echo old >>"$outcomes"
  elif cmp -s after.out new.out && cmp -s after.export new.export && [ "$docs" = "$new_docs" ]; then
    echo new >>"$outcomes"
  else
    fail "$what: neither the old nor the new index ($docs documents)"
  fi
}
# The next add works, ends with the whole batch, and removes what the
# killed one left: only the manifest's files remain.
retry_add() {  # DIR WHAT
  local dir=$1 what=$2 rc
  "$tool" index add "$dir" "${add_args[@]}" >/dev/null 2>err
  rc=$?
  [ $rc -eq 0 ] || { [ $rc -eq 1 ] && grep -q "id already in the index" err; } || fail "$what: adding again: $(cat err)"
  "$tool" index query "$dir" --fingerprints probe.vfp >after.out 2>/dev/null
  "$tool" index export "$dir" --output after.export 2>/dev/null
  cmp -s after.out new.out && cmp -s after.export new.export || fail "$what: adding again after the kill gives another index"
  "$py" - "$dir" <<'PY' || fail "$what: files left behind: $(ls "$dir")"
import os, sys
named = {"LOCK", "MANIFEST"}
for line in open(os.path.join(sys.argv[1], "MANIFEST")):
    f = line.split()
    if f[0] == "segment":
        named.add("seg-%08d" % int(f[1]))
        if len(f) > 8: named.add("del-%08d" % int(f[9]))
assert set(os.listdir(sys.argv[1])) == named, sorted(set(os.listdir(sys.argv[1])) ^ named)
PY
}
# The add killed after varied delays and (with strace) exactly at system
# calls that write: each sync, the rename that switches the manifest, each
# removal of a file, and writes spread over the whole add.
crash_rounds() {
  : >"$outcomes"
  for round in $(seq 1 10); do
    rm -rf work && cp -a base work
    delay_ms=$(( (round * 7919) % (took + 20) ))
    "$tool" index add work "${add_args[@]}" >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL $pid 2>/dev/null
    wait $pid 2>/dev/null
    check_after_kill work "killed after $delay_ms ms"
    [ $((round % 4)) -eq 0 ] && retry_add work "killed after $delay_ms ms"
  done
  if command -v strace >/dev/null; then
    # How many of each a whole add makes.
    rm -rf counted && cp -a base counted
    strace -f --seccomp-bpf -qq -c -o counts -e trace=pwrite64,fsync,unlink \
      "$tool" index add counted "${add_args[@]}" >/dev/null 2>&1
    count() { awk -v c="$1" '$NF == c { print $4 }' counts; }
    writes=$(count pwrite64) syncs=$(count fsync) unlinks=$(count unlink)
    [ "${writes:-0}" -gt 10 ] && [ "${syncs:-0}" -ge 4 ] && [ "${unlinks:-0}" -ge 4 ] ||
      fail "strace counted $writes writes, $syncs syncs, $unlinks unlinks"
    points=("rename:1" "ftruncate:1" "ftruncate:2")
    for n in $(seq 1 "$syncs"); do points+=("fsync:$n"); done
    for n in $(seq 1 "$unlinks"); do points+=("unlink:$n"); done
    for n in $(seq 1 $((writes / 4 + 1)) "$writes"); do points+=("pwrite64:$n"); done
    for point in "${points[@]}"; do
      rm -rf work && cp -a base work
      # (Not --seccomp-bpf here: strace 6.1 then injects no signal.)
      (strace -f -qq -o /dev/null -e trace="${point%:*}" -e inject="${point%:*}:signal=KILL:when=${point#*:}" \
         "$tool" index add work "${add_args[@]}" >/dev/null 2>&1; echo $? >status) 2>/dev/null
      [ "$(cat status)" = 137 ] || fail "strace did not kill the add at $point (exit $(cat status))"
      check_after_kill work "killed at $point"
      # The rename is the switch: killed as it is called, the old index; at the
      # directory's sync after it (the last sync), the new one.
      case $point in
        rename:1) [ "$(tail -1 "$outcomes")" = old ] || fail "killed at the rename, yet the new index" ;;
        "fsync:$syncs") [ "$(tail -1 "$outcomes")" = new ] || fail "killed after the rename, yet the old index" ;;
      esac
      [ "$point" = "unlink:$unlinks" ] && retry_add work "killed at $point"
    done
  else
    echo "strace not installed: the kills at chosen system calls are skipped"
  fi
  echo "crash outcomes of add ${add_args[*]}: $(sort "$outcomes" | uniq -c | tr '\n' ' ')"
  grep -q old "$outcomes" && grep -q new "$outcomes" || fail "the kills never fell on both sides of the switch"
}
# A sanitizer's leak check cannot run under ptrace: it would fail the exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
crash_rounds

# A full disk, failing syncs and a failing rename: a clear error, exit 3
# (the index cannot be written), the old index and nothing left behind.
if command -v strace >/dev/null; then
  while read -r fault message; do
    rm -rf work && cp -a base work
    strace -f --seccomp-bpf -qq -o /dev/null -e trace="${fault%%:*}" -e inject="$fault" \
      "$tool" index add work --fingerprints batch.vfp >/dev/null 2>err
    [ $? -eq 3 ] && grep -q "$message.*nothing added" err || fail "$fault: $(cat err)"
    check_after_kill work "$fault"
    [ "$(tail -1 "$outcomes")" = old ] || fail "$fault: the failed add changed the index"
    [ "$(ls work | wc -l)" = 5 ] || fail "$fault: files left behind: $(ls work)"
  done <<'FAULTS'
pwrite64:error=ENOSPC:when=3 cannot write: No space left on device; free space
pwrite64:error=ENOSPC:when=20 cannot write: No space left on device
fsync:error=EIO:when=1 work: cannot sync: Input/output error; the disk reported an error
fsync:error=EIO:when=2 seg-00000004: cannot sync: Input/output error
fsync:error=EIO:when=4 MANIFEST.tmp: cannot sync: Input/output error
fsync:error=EIO:when=5 work: cannot sync: Input/output error
rename:error=EXDEV:when=1 MANIFEST: cannot replace: Invalid cross-device link
FAULTS
  # (The syncs: the directory's as the writer opens, the two new segments,
  # MANIFEST.tmp, the directory's before the rename and after it.) The last
  # failing leaves the new index, which a power cut may still undo: the
  # message says so, not "nothing added", the files replaced stay, and the
  # next writer removes them.
  rm -rf work && cp -a base work
  strace -f --seccomp-bpf -qq -o /dev/null -e trace=fsync -e inject="fsync:error=EIO:when=$syncs" \
    "$tool" index add work --fingerprints batch.vfp >/dev/null 2>err
  [ $? -eq 3 ] && grep -q "work: cannot sync: Input/output error.*a power cut may still undo it$" err ||
    fail "the directory's sync after the rename fails: $(cat err)"
  check_after_kill work "the directory's sync after the rename fails"
  [ "$(tail -1 "$outcomes")" = new ] && [ "$(ls work | wc -l)" = 6 ] || fail "after the failed last sync: $(ls work)"
  retry_add work "the directory's sync after the rename fails"

  # A second writer after LOCK was removed (taken for a stale lock's): the
  # first, stopped at its first sync, goes on once the second has
  # committed, and stops with a message, deleting nothing of the second's;
  # the index holds the second's batch.
  rm -rf work && cp -a base work
  # (strace says when the stop has come: a process under it is often
  # stopped for the tracer anyway.)
  : >stops
  strace -f -qq -o stops -e trace=fsync -e signal=SIGSTOP -e inject=fsync:signal=STOP:when=1 \
    "$tool" index add work --fingerprints batch.vfp >/dev/null 2>err-first &
  tracer=$!
  for _ in $(seq 1 600); do grep -q "stopped by SIGSTOP" stops && break; sleep 0.05; done
  first=$(awk '/stopped by SIGSTOP/ { print $1; exit }' stops)
  [ -n "$first" ] || { kill "$tracer"; fail "strace did not stop the first writer: $(cat stops)"; }
  rm work/LOCK
  "$tool" index add work --fingerprints probe.vfp >/dev/null 2>err || fail "the second writer: $(cat err)"
  kill -CONT "$first"
  wait $tracer
  [ $? -eq 2 ] && grep -q "another writer may be at work on the index" err-first &&
    grep -q "the lock file was removed" err-first || fail "the first writer after LOCK was removed: $(cat err-first)"
  [ "$(stat_of work documents)" = 1050 ] || fail "LOCK removed: the second writer's batch is lost: $(cat err)"
  "$tool" index add work --fingerprints batch.vfp >/dev/null 2>err && [ "$(stat_of work documents)" = 1650 ] ||
    fail "LOCK removed: the next add: $(cat err)"

  # A create killed at its manifest's rename leaves LOCK and MANIFEST.tmp:
  # the next create takes over.
  (strace -f -qq -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=1 \
     "$tool" index create fresh >/dev/null 2>&1; echo $? >status) 2>/dev/null
  [ "$(cat status)" = 137 ] && [ "$(ls fresh | tr '\n' ' ')" = "LOCK MANIFEST.tmp " ] ||
    fail "create killed at its rename: exit $(cat status), $(ls fresh)"
  "$tool" index create fresh 2>err && "$tool" index add fresh --fingerprints probe.vfp >/dev/null 2>&1 ||
    fail "create after a killed create: $(cat err)"
fi

# The same kills of an add --replace: new versions of every other stored
# document, each the old one or another's copy, edited or not, and new
# documents between them. Each replaced document is there in its old
# version or in its new one, all of them together, never in neither or in
# both (check_after_kill's export).
set_up_add --replace --fingerprints replace.vfp
[ "$new_docs" = $((old_docs + 75)) ] || fail "add --replace: $new_docs documents, not $((old_docs + 75))"
crash_rounds
echo "index test passed"
