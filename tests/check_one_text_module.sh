#!/usr/bin/env bash
# Checks that a program or module built on the dedup engine fingerprints
# through one copy of the text module: the copy it carries statically, never
# libvorntext.so beside it (nor that library as well). Each one needs no
# libvorntext.so, defines the module's entry points once, and, when it is a
# shared object (the Python extension), exports none of them, so that a
# libvorntext.so loaded into the same process cannot take their place.
# Usage: check_one_text_module.sh FILE...
set -u
fail=0
for file in "$@"; do
  name=$(basename "$file")
  if readelf -d "$file" | grep -q '(NEEDED).*\[libvorntext\.so\]'; then
    echo "$name: needs libvorntext.so besides the text module it carries"; fail=1
  fi
  # The canonical stream and the C entry points, each defined exactly once.
  for symbol in 'vorn::text::canonical_stream(' 'vorn_text_fingerprint' 'vorn_text_jaccard'; do
    copies=$(nm -C --defined-only "$file" | grep -cF " $symbol" || true)
    [ "$copies" = 1 ] || { echo "$name: $copies definitions of $symbol, not one"; fail=1; }
  done
  if readelf -h "$file" | grep -q 'DYN (Shared object file)' && ! readelf -l "$file" | grep -q INTERP; then
    exported=$(nm -D -C --defined-only "$file" | grep -E ' (vorn_text_|vorn::)' || true)
    [ -z "$exported" ] || { echo "$name exports the text module's symbols:"; echo "$exported"; fail=1; }
  fi
done
[ $fail -eq 0 ] && echo "one text module: $(for f in "$@"; do basename "$f"; done | tr '\n' ' ')"
exit $fail
