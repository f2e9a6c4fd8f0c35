#!/usr/bin/env bash
# Every C and C++ source of the tree in the layout .clang-format gives it:
# check_format.sh SOURCE_DIR CLANG_FORMAT. Generated and build trees aside.
set -euo pipefail
cd "$1"
mapfile -d '' files < <(find . \( -path ./build -o -path ./.git -o -path ./node_modules \) -prune -o \
                          -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print0)
"$2" --dry-run -Werror --style=file "${files[@]}"
echo "${#files[@]} sources formatted as .clang-format says"
