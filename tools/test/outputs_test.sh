#!/usr/bin/env bash
# Outputs never written over what a run reads: an output that is an input
# (by another name, a symbolic link, standard input or standard output), the
# shingle sets beside stored fingerprints, another output, or a file inside
# the index a command uses is refused before any work (exit 2, a message
# naming both), and every file is left as it was; one met inside an input
# directory stops the reading. Devices and the same open file given twice
# are written as they are.
# Usage: outputs_test.sh VORN_TEXT SAMPLES_DIR
set -u
tool=$(realpath "$1") samples=$(realpath "$2")
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$tmp/w" && cd "$tmp/w" || exit 1  # what is checked for changes; the runs' messages go to $tmp

/usr/bin/python3 - "$samples/harbour-a.txt" "$samples/harbour-b.txt" <<'PY'
import json, sys
with open("c.jsonl", "w") as f:
    for i, name in enumerate(sys.argv[1:]):
        f.write(json.dumps({"id": i, "text": open(name).read()}) + "\n")
PY
ln -s c.jsonl link.jsonl
mkdir dir && cp "$samples"/harbour-*.txt dir/ && echo "a report of before" >dir/report.txt
"$tool" fingerprint --jsonl c.jsonl --shingles --output fp.json 2>/dev/null || fail "fingerprint --shingles"
"$tool" index create ix 2>/dev/null && "$tool" index add ix --jsonl c.jsonl >/dev/null 2>&1 || fail "index"
echo old >kept.jsonl
snapshot() { find . -type f -exec sha1sum {} + | sort; }
snapshot >"$tmp/before"

# ARGS|WHAT THE MESSAGE SAYS, each refused, with nothing changed.
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086
  eval "\"\$tool\" $args" >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ "$status" -eq 2 ] && grep -qF -- "$says" "$tmp/err" || fail "'$args': exit $status: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "'$args': wrote to standard output"
  cmp -s "$tmp/before" <(snapshot) || fail "'$args' changed a file: $(diff "$tmp/before" <(snapshot))"
done <<'CASES'
dedup --jsonl c.jsonl --output c.jsonl|--output c.jsonl would be written over the input --jsonl c.jsonl
dedup --jsonl c.jsonl --output link.jsonl|--output link.jsonl would be written over the input --jsonl c.jsonl
dedup --jsonl link.jsonl --write-kept ./c.jsonl|--write-kept ./c.jsonl would be written over the input --jsonl link.jsonl
dedup --jsonl - --output c.jsonl <c.jsonl|--output c.jsonl would be written over standard input
dedup --jsonl c.jsonl >>c.jsonl|standard output (--output) would be written over the input --jsonl c.jsonl
dedup dir/harbour-a.txt dir/harbour-b.txt --output dir/harbour-b.txt|--output dir/harbour-b.txt would be written over the input dir/harbour-b.txt
dedup --jsonl c.jsonl --write-kept x --write-removed x|--write-removed x and --write-kept x are one file
dedup --jsonl c.jsonl --output kept.jsonl --write-kept ./kept.jsonl|--write-kept ./kept.jsonl and --output kept.jsonl are one file
dedup --fingerprints fp.json --output fp.json.shingles|--output fp.json.shingles would be written over fp.json.shingles (the shingle sets of --fingerprints fp.json)
dedup dir --output dir/report.txt|dir/report.txt: the file --output dir/report.txt writes, which cannot also be read as a document
fingerprint --jsonl c.jsonl --output c.jsonl|--output c.jsonl would be written over the input --jsonl c.jsonl
fingerprint --fingerprints fp.json --shingles --output fp.json|--output fp.json would be written over the input --fingerprints fp.json
index query ix --jsonl c.jsonl --output ix/MANIFEST|--output ix/MANIFEST is inside the index ix: writing it would damage the index
index add ix --jsonl c.jsonl --output ix/seg-00000001|--output ix/seg-00000001 is inside the index ix
index add ix --jsonl c.jsonl --output ix/../ix/new|--output ix/../ix/new is inside the index ix
index query ix --jsonl c.jsonl >>ix/MANIFEST|standard output (--output) is inside the index ix
index query ix --jsonl c.jsonl --output c.jsonl|--output c.jsonl would be written over the input --jsonl c.jsonl
CASES
grep -q '"documents":2' <("$tool" index stats ix) || fail "the index changed"

# Devices hold nothing to lose, and an open file given twice (standard
# output here, a file) is appended to by both in turn.
"$tool" dedup --jsonl c.jsonl --output /dev/null --write-kept /dev/null --write-removed /dev/null 2>err ||
  fail "/dev/null three times: $(cat err)"
"$tool" dedup --jsonl c.jsonl --output /dev/stdout --write-removed /dev/stdout >both 2>err || fail "/dev/stdout twice: $(cat err)"
grep -q '"type":"cluster"' both && grep -q '"survivor":"0"' both || fail "/dev/stdout twice: $(cat both)"
"$tool" dedup --jsonl c.jsonl --output fresh.jsonl --write-kept dir2/kept 2>/dev/null
[ $? -eq 3 ] || fail "an output in a missing directory is a failed write, not a clash"
echo "outputs ok"
