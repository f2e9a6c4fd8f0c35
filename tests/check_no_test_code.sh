#!/usr/bin/env bash
# The shipped library carries no code that only tests use: no function that
# the testing library defines (the reference pipeline, SHA-256, the lookups
# over the normalisation block, the hooks) is in the shared library's symbol
# table. The block itself stays embedded.
# Usage: check_no_test_code.sh LIBRARY TESTING_ARCHIVE
set -u
lib=$1 testing=$2
shipped=$(nm --defined-only "$lib" | awk '{print $3}' | sort -u)
# Without a symbol table (a stripped library) nothing could be found.
if ! nm -C --defined-only "$lib" | grep -q 'vorn::text::canonical_stream('; then
  echo "no symbol table to check in $lib"; exit 1
fi
if ! grep -qx 'vorn_unicode_ucd1' <<<"$shipped"; then
  echo "the normalisation block is not embedded in $lib"; exit 1
fi
test_only=$(nm --defined-only "$testing" 2>/dev/null | awk '$2 == "T" {print $3}' | sort -u)
if [ -z "$test_only" ]; then echo "no functions found in $testing"; exit 1; fi
found=$(comm -12 <(echo "$shipped") <(echo "$test_only"))
if [ -n "$found" ]; then
  echo "test-only functions in the shipped library:"
  c++filt <<<"$found"
  exit 1
fi
echo "none of the $(wc -l <<<"$test_only") functions of the testing library is shipped"
