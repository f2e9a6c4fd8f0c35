#!/usr/bin/env bash
# vorn-text against hostile input, each run bounded in time and address
# space: endless and huge documents, a member of tens of megabytes nobody
# reads, documents at the size limit on every thread, an unreadable
# directory, a tree deeper than the descriptors allowed, stored
# fingerprints cut, damaged, joined and interrupted, and floods of
# near-duplicates (every page similar to every other, every page in one
# band) within a small --memory. Every run must end by itself (no abort, no
# kill), name what it skipped, lose nothing else, and stay within the memory
# bound the README states. (dedup_memory_test.sh runs the floods at full
# size, 10,000 and 20,000 pages, under the label slow.)
# Usage: hostile_test.sh VORN_TEXT SAMPLES_DIR [--sanitized]
# (--sanitized: the build reserves address space of its own, so runs get no
# address-space limit and their peak memory is not checked.)
set -u
tool=$(realpath "$1") samples=$(realpath "$2") sanitized=${3:-}
tmp=$(mktemp -d); trap 'chmod -R u+rwx "$tmp"; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1
a=$samples/harbour-a.txt b=$samples/harbour-b.txt
# Runs not about the thread count name one: by default there is a thread a
# CPU, each with its stack's address space, and on a machine of a hundred
# CPUs that alone would fill the limits below.
threads="--threads 4"

# limited MIB SECONDS COMMAND: runs the shell command with its address space
# limited to MIB MiB, killed after SECONDS; sets $status (negative: the
# signal that ended it) and $peak (the most memory it held, in MiB).
limited() {
  local out
  out=$(/usr/bin/python3 - "$1" "$2" "$3" "$sanitized" <<'PY'
import os, resource, signal, sys, threading
mib, seconds, command, sanitized = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
pid = os.fork()
if pid == 0:
    os.setsid()
    if not sanitized:
        resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
    os.execvp("bash", ["bash", "-c", command])
timer = threading.Timer(seconds, lambda: os.killpg(pid, signal.SIGKILL))
timer.start()
_, status, usage = os.wait4(pid, 0)
timer.cancel()
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss // 1024)
PY
)
  read -r status peak <<<"$out"
}
# expect STATUS MAX_PEAK_MIB WHAT: the last limited run's outcome.
expect() {
  [ "$status" -ge 0 ] || fail "$3: ended by signal $((-status)) (abort or timeout): $(tail -n 3 err)"
  [ "$status" -eq "$1" ] || fail "$3: exit status $status, not $1: $(tail -n 3 err)"
  [ -n "$sanitized" ] || [ "$peak" -le "$2" ] || fail "$3: peak memory $peak MiB, over $2 MiB"
  echo "$3: exit status $status, peak memory $peak MiB (at ${SECONDS} s)"
}
members() {  # FILE: the members of each cluster, one cluster a line
  /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["type"] == "cluster":
        print(r["members"])' "$1"
}

/usr/bin/python3 - "$a" <<'PY'
import json, sys
base = open(sys.argv[1]).read()
with open("small.jsonl", "w") as f:
    f.write(json.dumps({"id": "s1", "text": base}) + "\n")
    f.write(json.dumps({"id": "s2", "text": base.replace("diesel", "petrol")}) + "\n")
# A line of 20 MB whose bulk is a member nobody reads.
with open("wide.jsonl", "w") as f:
    f.write('{"id":"wide","x":[' + "0," * 10_000_000 + '0],"text":' + json.dumps(base) + "}\n")
    f.write(json.dumps({"id": "after", "text": base.upper()}) + "\n")
PY

# --- Endless and huge documents: skipped at the size limit, and named.
printf '/dev/zero\n%s\n' "$b" >zero.list
limited 1024 60 "'$tool' dedup $threads --list zero.list '$a' >out 2>err"
expect 1 200 "a listed /dev/zero"
grep -q "/dev/zero: larger than 64 MiB (--max-bytes): skipped" err && [ "$(members out)" = "['$b', '$a']" ] \
  || fail "/dev/zero: $(cat err out)"

# (A sanitized build reads a quarter of it: the same path, in less time.)
chunks=16; [ -z "$sanitized" ] || chunks=4
limited 1024 120 "/usr/bin/python3 -c '
import sys
out = sys.stdout.buffer
out.write(b\"{\\\"id\\\":\\\"huge\\\",\\\"text\\\":\\\"\")
for _ in range($chunks):
    out.write(b\"a\" * (64 << 20))
out.write(b\"\\\"}\\n\" + open(\"small.jsonl\", \"rb\").read())' | '$tool' dedup $threads --jsonl - >out 2>err"
expect 1 200 "a JSON Lines line of $((chunks * 64)) MiB"
grep -q -- "- line 1: longer than 64 MiB (--max-bytes): skipped" err && [ "$(members out)" = "['s1', 's2']" ] \
  || fail "huge line: $(cat err out)"

limited 1024 60 "'$tool' dedup $threads --jsonl wide.jsonl --jsonl small.jsonl >out 2>err"
expect 0 200 "a 20 MB member that is not read"
[ "$(members out)" = "['wide', 'after', 's1', 's2']" ] || fail "wide member: $(cat err out)"

# Documents just under the limit, one per thread at once: the stated bound,
# 64 MiB of lines waiting plus about five times the limit per thread.
/usr/bin/python3 -c "
import random
random.seed(3)
words = ' '.join('w%d' % random.randrange(100000) for _ in range(200000))
text = (words + ' ') * ((60 << 20) // (len(words) + 1))
open('big1.txt', 'w').write(text)
open('big2.txt', 'w').write('x ' + text)"
limited 2048 180 "'$tool' dedup --threads 2 big1.txt big2.txt >out 2>err"
expect 0 768 "two documents of 60 MiB on two threads"
[ "$(members out)" = "['big1.txt', 'big2.txt']" ] || fail "60 MiB documents: $(cat err out)"
limited 2048 60 "'$tool' dedup $threads --max-bytes 32M big1.txt '$a' '$b' >out 2>err"
expect 1 200 "a file over --max-bytes 32M"
grep -q "big1.txt: larger than 32 MiB (--max-bytes): skipped" err || fail "--max-bytes 32M: $(cat err)"

limited 1024 30 "'$tool' dedup --threads 100000 '$a' >out 2>err"
expect 2 200 "--threads 100000"

# --- Directories: an unreadable one is named and counted, and every
# readable file after it still read; a tree deeper than the descriptors
# allowed is read whole.
mkdir -p walk/b_locked walk/c
for i in 0 1 2 3 4 5 6 7 8 9; do cp "$a" "walk/c/t$i.txt"; cp "$b" "walk/z$i.txt"; done
chmod 000 walk/b_locked
chmod 755 "$tmp"
as_user=()
if [ "$(id -u)" -eq 0 ]; then  # root reads any directory: look as nobody
  command -v setpriv >/dev/null || fail "setpriv is needed to look at an unreadable directory as root"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
limited 1024 60 "${as_user[*]} '$tool' dedup --threads 2 walk >out 2>err"
expect 1 200 "an unreadable directory"
grep -q "walk/b_locked: cannot read directory: Permission denied: skipped" err \
  && grep -q "21 documents (1 skipped" err || fail "unreadable directory: $(cat err)"
[ "$(members out | wc -l)" -eq 1 ] && [ "$(members out | grep -o "'walk/" | wc -l)" -eq 20 ] \
  || fail "unreadable directory: files lost: $(members out)"

dir=deep
for i in $(seq 1 60); do dir=$dir/d$i; done
mkdir -p "$dir"
dir=deep
for i in $(seq 1 60); do dir=$dir/d$i; printf 'level %s of a deep tree\n' "$i" >"$dir/f.txt"; done
limited 1024 60 "ulimit -n 16; '$tool' fingerprint --threads 1 deep >out 2>err"
expect 0 200 "a tree 60 deep under 16 descriptors"
[ "$(wc -l <out)" -eq 60 ] || fail "deep tree: $(wc -l <out) records: $(cat err)"

# --- Stored fingerprints: cut inside the header, at a record's end, inside
# a record; damaged bytes; whole files joined; a run interrupted.
"$tool" fingerprint --format binary "$a" "$b" walk/c/t0.txt >three.vfp 2>/dev/null || fail "fingerprint"
size=$(stat -c %s three.vfp)
for cut in 5 8 1000 $((size - 20)) $((size - 1)); do
  head -c "$cut" three.vfp >cut.vfp
  limited 1024 30 "'$tool' dedup $threads --fingerprints cut.vfp >out 2>err"
  expect 1 200 "cut at byte $cut of $size"
  grep -q "cut.vfp: .*cut short.*: skipped" err || fail "cut at $cut not named: $(cat err)"
done
/usr/bin/python3 - "$size" <<'PY'
import sys
data = open("three.vfp", "rb").read()
for at in range(8, int(sys.argv[1]), 97):
    d = bytearray(data)
    d[at] ^= 0x10
    open("flip-%d.vfp" % at, "wb").write(d)
PY
for flipped in flip-*.vfp; do
  timeout 30 "$tool" fingerprint --fingerprints "$flipped" >out 2>err
  status=$?
  [ "$status" -eq 1 ] || fail "$flipped: exit status $status: $(cat err)"
  [ "$(wc -l <out)" -ge 2 ] || fail "$flipped: the other records lost: $(cat err)"
done
cat three.vfp three.vfp >joined.vfp
limited 1024 30 "'$tool' fingerprint $threads --fingerprints joined.vfp >out 2>err"
expect 0 200 "two files joined"
[ "$(wc -l <out)" -eq 6 ] || fail "joined: $(wc -l <out) records"

mkfifo paths.fifo
"$tool" fingerprint --format binary --list paths.fifo >interrupted.vfp 2>/dev/null &
pid=$!
exec 8>paths.fifo
for i in $(seq 1 30); do printf '%s\n' "$a" "$b" "walk/c/t$((i % 10)).txt"; done >&8
for _ in $(seq 200); do [ "$(stat -c %s interrupted.vfp)" -ge 8192 ] && break; sleep 0.05; done
kill -TERM "$pid"  # (a background job ignores SIGINT)
wait "$pid"
exec 8>&-
limited 1024 30 "'$tool' fingerprint $threads --fingerprints interrupted.vfp >out 2>err"
expect 1 200 "a file whose writer was interrupted"
grep -q "interrupted.vfp: .*cut short" err && [ "$(wc -l <out)" -ge 6 ] || fail "interrupted: $(cat err)"

# --- Floods of near-duplicates, as stored fingerprints: 1,500 pages each
# similar to every other (over a million pairs, all written), 10,000 of them
# with clusters only (checks within one cluster skipped), and 3,000 pages
# equal in one band and unrelated otherwise (4.5 million candidates, no
# pair). Within --memory 16M: the program's own 24 MiB more at most.
/usr/bin/python3 - <<'PY'
import json, random
random.seed(13)
def lanes():
    return [random.getrandbits(64) for _ in range(128)]
def record(name, sig):
    return json.dumps({"file": name, "words": 300, "shingles": 298,
                       "signature": ["%016x" % x for x in sig]}, separators=(",", ":")) + "\n"
base = lanes()
with open("flood.json", "w") as f:  # each lane changed with probability 0.1: pairs agree on about 81%
    for i in range(10000):
        f.write(record("flood/%05d" % i, [x if random.random() > 0.1 else random.getrandbits(64) for x in base]))
with open("band.json", "w") as f:
    for i in range(3000):
        f.write(record("band/%04d" % i, base[:4] + lanes()[4:]))
PY
head -n 1500 flood.json >flood1500.json
mkdir spill
limited 1024 120 "'$tool' dedup $threads --memory 16M --tmp spill --fingerprints flood1500.json 2>err | wc -l >lines"
expect 0 40 "1,500 pages all similar, every pair"
[ "$(cat lines)" -gt 1120000 ] || fail "flood: $(cat lines) lines: $(cat err)"
limited 1024 120 "'$tool' dedup $threads --clusters-only --memory 16M --tmp spill --fingerprints flood.json >out 2>err"
expect 0 40 "10,000 pages all similar, clusters only"
grep -q '"cluster":1,"size":10000' out && grep -q "checks skipped" err || fail "clusters-only flood: $(tail -1 err)"
limited 1024 120 "'$tool' dedup $threads --bands 32 --rows 4 --memory 16M --tmp spill --fingerprints band.json >out 2>err"
expect 0 40 "3,000 pages sharing one band"
grep -q "4498500 candidate pairs, 0 pairs" err || fail "one band: $(tail -1 err)"
[ -z "$(ls -A spill)" ] || fail "floods: left in spill: $(ls -A spill)"
echo "hostile ok"
