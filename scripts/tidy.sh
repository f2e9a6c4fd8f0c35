#!/usr/bin/env bash
# clang-tidy 14 with the checks of .clang-tidy over every C and C++ source of
# the ci build and of the fuzz targets (the fuzz preset's build), and the
# project's headers they include: scripts/tidy.sh [REGEX] (REGEX picks
# sources by path; all when none is given). A finding is an error and makes
# this fail. About a minute and a half on 8 cores, builds aside; it is not
# part of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Debian's clang-tidy 14 brings run-clang-tidy (installed where missing).
scripts/install-deps.sh tidy

# The builds' compile commands, and the headers they generate (the Unicode
# index), which the sources include.
for preset in ci fuzz; do
  cmake --preset "$preset" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
  cmake --build --preset "$preset" --parallel 8 > /dev/null
done

pick=${1:-.}
folders=$(git ls-files '*.h' '*.hpp' | cut -d/ -f1 | sort -u | paste -sd'|')
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

# The ci build's flags are g++'s: clang's -Wconversion says more than g++'s
# in C++ (sign conversions), so compiler warnings are not errors here; the
# compiler's verdict is the builds'. The unicode module's tables are computed
# at compile time in more steps than clang allows by default (as its CMake
# file tells clang).
# tidy BUILD SOURCES: the sources of BUILD's compile commands that match the
# regular expression SOURCES and `pick`.
tidy() {
  local files
  files=$(/usr/bin/python3 - "$1" "$2" "$pick" << 'PY'
import json, re, sys
build, sources, pick = sys.argv[1:]
for entry in json.load(open(build + "/compile_commands.json")):
    f = entry["file"]
    if re.search(sources, f) and re.search(pick, f):
        print(f)
PY
  )
  [ -n "$files" ] || return 0
  # shellcheck disable=SC2086  # one path per word
  run-clang-tidy-14 -p "$1" -j "$jobs" -quiet \
    -header-filter="^$root/($folders)/" \
    -extra-arg=-Wno-error -extra-arg=-fconstexpr-steps=16777216 \
    $(printf '^%s$ ' $files)
}

started=$SECONDS
status=0
{
  # The tree's sources, not the generated ones under build/ nor the
  # assembler file; of the fuzz build only the fuzz targets, the rest being
  # the ci build's too.
  tidy build/ci "^$root/(?!build/).*\.(c|cpp)\$" || status=1
  tidy build/fuzz "^$root/fuzz/.*\.cpp\$" || status=1
} > build/tidy.log 2>&1
if [ "$status" -ne 0 ]; then
  # Each finding once (a header's is reported from every source that
  # includes it), without the colours.
  sed 's/\x1b\[[0-9;]*m//g' build/tidy.log | grep -E ': (warning|error): ' | sort -u >&2 || true
  echo "clang-tidy found problems (the whole log, with notes: build/tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: no findings ($((SECONDS - started)) s)"
