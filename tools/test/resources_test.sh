#!/usr/bin/env bash
# Running out of threads or memory ends a command with exit status 4 and a
# message that says what it was doing, never with an abort: every thread
# start made to fail in turn (the preloaded fail_threads library refuses
# pthread_create from its Nth call on), in each command and each part that
# starts threads (the pool, the decoders of a compressed input, the search,
# the external sort, the zstd workers of a compressed output, the index);
# a run that ends well although a start was refused passed over it, and
# fails the test too. Then too few descriptors for
# the temporary files, and runs with documents of a megabyte or so on four
# threads within a range of address-space limits.
# Usage: resources_test.sh VORN_TEXT SAMPLES_DIR FAIL_THREADS_LIBRARY [--sanitized]
# (--sanitized: the build needs descriptors and address space of its own,
# so the runs within limits are left out.)
set -u
tool=$(realpath "$1") samples=$(realpath "$2") preload=$(realpath "$3") sanitized=${4:-}
[ -f "$preload" ] || { echo "FAIL: no library $3"; exit 1; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$tmp" || exit 1

# 5,000 short documents, each in a pair: band keys enough for the external
# sort to sort in slices on several threads (65,536 keys and more).
/usr/bin/python3 - <<'PY'
import json, random
random.seed(23)
with open("pairs.jsonl", "w") as f:
    for i in range(2500):
        words = [f"w{random.randrange(100000)}" for _ in range(40)]
        for j in range(2):
            f.write(json.dumps({"id": f"{i}-{j}", "text": " ".join(words + [f"tail{j}"])}) + "\n")
PY
"$tool" index create ix 2>/dev/null || fail "index create"
# The same documents as zstd in several frames, decoded a frame to a thread.
command -v zstd >/dev/null || fail "the zstd program is needed"
split -b 300000 pairs.jsonl piece.
for p in piece.*; do zstd -q -c "$p"; done >pairs.jsonl.zst
rm piece.*

# COMMAND...: run with the Nth thread start refused for N = 1, 2, ... until
# every start succeeds; each refused run ends with status 4 and its message.
every_start_fails() {
  local n status
  for n in $(seq 1 200); do
    rm -f out.jsonl kept.zst refused
    VORN_FAIL_THREAD_AT=$n VORN_FAIL_THREAD_LOG=refused LD_PRELOAD=$preload ASAN_OPTIONS=verify_asan_link_order=0 \
      "$tool" "$@" >/dev/null 2>err
    status=$?
    if [ "$status" -eq 0 ]; then
      [ ! -e refused ] || fail "$* with thread start $n refused: exit status 0, the refusal passed over"
      echo "$*: each of $((n - 1)) thread starts failed in turn: exit status 4 each time"
      return
    fi
    [ "$status" -eq 4 ] || fail "$* with thread start $n refused: exit status $status: $(tail -n 2 err)"
    # zstd reports a worker it cannot start as an allocation that failed.
    grep -Eq "(cannot start a thread: Resource temporarily unavailable|out of memory) while [a-z ]+ \(" err ||
      fail "$* with thread start $n refused: $(tail -n 1 err)"
    [ ! -e out.jsonl ] && [ ! -e kept.zst ] || fail "$* with thread start $n refused: an output was left"
  done
  fail "$*: still refused after 200 thread starts"
}
every_start_fails dedup --threads 4 --jsonl pairs.jsonl --output out.jsonl
every_start_fails dedup --threads 3 --memory 1M --tmp . --jsonl pairs.jsonl --write-kept kept.zst --write-removed out.jsonl
every_start_fails fingerprint --threads 2 --jsonl pairs.jsonl --output out.jsonl
every_start_fails fingerprint --threads 3 --jsonl pairs.jsonl.zst --output out.jsonl
every_start_fails index query ix --threads 2 --jsonl pairs.jsonl --output out.jsonl
every_start_fails index add ix --threads 2 --jsonl pairs.jsonl --output out.jsonl

# (The sanitizers need descriptors and address space of their own.)
[ -z "$sanitized" ] || { echo "resources ok (no limits on descriptors or address space: sanitized build)"; exit 0; }

# Too few descriptors for the temporary files: the limit is what to raise.
# (Started from Python, which closes every descriptor the test inherited.)
/usr/bin/python3 -c '
import resource, subprocess, sys
limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (6, 6))
with open("err", "w") as err:
    sys.exit(subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit).returncode)' \
  "$tool" dedup --memory 256K --tmp . --jsonl pairs.jsonl
[ $? -eq 2 ] && grep -q ": Too many open files (too many open files: ulimit -n raises the limit)$" err ||
  fail "too many open files: $(cat err)"

# 48 documents of 0.3 to 1.3 MB on four threads, where the text module's
# buffers and the threads' stacks and heaps meet the limit at every point.
/usr/bin/python3 - <<'PY'
import json, random
random.seed(2)
words = [f"w{i}" for i in range(50000)]
with open("large.jsonl", "w") as f:
    for i in range(48):
        f.write(json.dumps({"id": i, "text": " ".join(random.choices(words, k=random.randrange(50000, 200000)))}) + "\n")
PY
declare -A seen
for kib in $(seq 60000 4000 260000); do
  for cmd in "dedup --threads 4 --jsonl large.jsonl" "fingerprint --threads 4 --jsonl large.jsonl"; do
    # shellcheck disable=SC2086
    (ulimit -v "$kib"; exec "$tool" $cmd >/dev/null 2>err)
    status=$?
    case $status in
      0 | 1) ;;
      4) grep -q "out of memory while\|cannot start a thread" err || fail "$cmd within $kib KiB: $(tail -n 1 err)" ;;
      *) fail "$cmd within $kib KiB: exit status $status: $(tail -n 2 err)" ;;
    esac
    seen[$status]=$((${seen[$status]:-0} + 1))
  done
done
echo "within 60,000 to 260,000 KiB of address space: $(for s in "${!seen[@]}"; do printf '%s runs exit %s; ' "${seen[$s]}" "$s"; done)"
echo "resources ok"
