#!/usr/bin/env bash
# Builds the library and vorn-text, then compares the two bundled samples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build  # zlib, zstd and libmicrohttpd, where missing
cmake --preset default >/dev/null
cmake --build --preset default --target vorn-text >/dev/null
echo "similarity of tools/samples/harbour-a.txt and tools/samples/harbour-b.txt:"
build/default/tools/vorn-text compare tools/samples/harbour-a.txt tools/samples/harbour-b.txt
