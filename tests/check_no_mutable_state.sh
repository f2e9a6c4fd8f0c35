#!/usr/bin/env bash
# The exported functions may run on any number of threads without locks
# because the library's own code keeps no mutable global or static state.
# Checks that no object file of the library's modules defines a symbol in a
# writable data section (.data, .bss, thread-local; .data.rel.ro is
# read-only once relocated). Usage: check_no_mutable_state.sh FILE...
# (archives or object files).
set -u
table=$(objdump -t "$@") || exit 2
found=$(awk '
  /^[0-9a-f]+ / {
    flags = substr($0, 18, 7)
    if (flags ~ /[df]/) next              # section and file symbols
    split(substr($0, 26), f, /[ \t]+/)    # section, size, name
    if (f[1] ~ /^\.(data|bss|tdata|tbss)/ && f[1] !~ /^\.data\.rel\.ro/) print f[1], f[3]
  }' <<<"$table" | c++filt)
if [ -n "$found" ]; then
  echo "mutable global or static state:"
  echo "$found"
  exit 1
fi
echo "no writable data symbols in $# files"
