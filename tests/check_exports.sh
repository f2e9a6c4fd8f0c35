#!/usr/bin/env bash
# Checks the shared library's dynamic surface: exactly the expected functions,
# no exported data, no symbol versions of its own, no SONAME, and nothing but
# libc, libm and the loader as NEEDED.
# Usage: check_exports.sh LIBRARY SYMBOL...
set -u
lib=$1; shift
fail=0
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ"; echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"; fail=1
fi
kinds=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print}')
if [ -n "$kinds" ]; then echo "non-function exports:"; echo "$kinds"; fail=1; fi
dyn=$(readelf -d "$lib")
if grep -q '(SONAME)' <<<"$dyn"; then echo "has a SONAME"; fail=1; fi
if grep -qE '\((VERDEF|VERDEFNUM)\)' <<<"$dyn"; then echo "defines symbol versions"; fail=1; fi
if readelf -S "$lib" | grep -q '\.gnu\.version_d'; then echo "has a version definition section"; fail=1; fi
needed=$(grep '(NEEDED)' <<<"$dyn" | sed -E 's/.*\[(.*)\].*/\1/' | sort)
for n in $needed; do
  case "$n" in
    libc.so.6|libm.so.6|ld-linux-x86-64.so.2) ;;
    *) echo "unexpected NEEDED: $n"; fail=1 ;;
  esac
done
if [ $fail -eq 0 ]; then echo "exports ok: $(echo $actual)"; fi
exit $fail
