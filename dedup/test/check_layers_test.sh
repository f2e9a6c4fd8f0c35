#!/usr/bin/env bash
# check_layers.py on small planted trees: each fault it must report, and a
# tree without one, which it must pass. Then the engine itself.
# Usage: check_layers_test.sh SOURCE_DIR
set -euo pipefail
src=$1
check=$src/dedup/check_layers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# plant TREE FILE INCLUDE...: FILE (under TREE/dedup) including each header.
plant() {
  local tree=$1 file=$2
  shift 2
  mkdir -p "$(dirname "$tree/dedup/$file")"
  { echo "// planted"; for h in "$@"; do echo "#include \"$h\""; done; } >"$tree/dedup/$file"
}

# A tree that keeps every rule: lower layers below, public headers among themselves.
plant "$work/clean" io/a.h
plant "$work/clean" search/b.cpp dedup/io/a.h dedup/search/b.h vorn/dedup/io/p.h
plant "$work/clean" include/vorn/dedup/io/p.h vorn/dedup/io/q.h
plant "$work/clean" include/vorn/dedup/run/r.h vorn/dedup/index/s.h
plant "$work/clean" test/anything_test.cpp dedup/run/r.h
plant "$work/clean" ../tools/src/main.cpp vorn/dedup/run/r.h
plant "$work/clean" ../python/src/module.cpp vorn/dedup/io/p.h
"$check" "$work/clean" >"$work/clean.out" || fail "a clean tree was refused: $(cat "$work/clean.out")"

# Each fault, and the words its report must hold.
while IFS='|' read -r name file header expected; do
  tree=$work/$name
  plant "$tree" "$file" "$header"
  if "$check" "$tree" >"$tree.out"; then fail "$name: passed"; fi
  grep -qF "$expected" "$tree.out" || fail "$name: reported $(cat "$tree.out"), not '$expected'"
done <<'EOF_CASES'
upward|io/a.cpp|dedup/run/deduplicate.h|dedup/io/a.cpp:2: dedup/run/deduplicate.h: io includes the higher layer run
upward public|include/vorn/dedup/corpus/p.h|vorn/dedup/index/q.h|corpus includes the higher layer index
public to private|include/vorn/dedup/io/p.h|dedup/io/a.h|a public header includes a private one
no layer|extra/x.h|dedup/io/a.h|dedup/extra/x.h: in no layer
unknown header layer|run/x.cpp|dedup/misc/y.h|dedup/misc/y.h: a header in no layer
outside to private|../tools/src/x.cpp|dedup/io/spill.h|tools/src/x.cpp:2: dedup/io/spill.h: private to the engine
EOF_CASES

"$check" "$src" || fail "the engine breaks its layers"
echo "check_layers ok"
