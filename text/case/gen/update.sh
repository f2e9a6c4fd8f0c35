#!/usr/bin/env bash
# Fetches the pinned Unicode 17.0.0 data package and regenerates the case
# tables: text/case/gen/update.sh [OUTPUT]   (default: text/case/case_tables.inc)
# Exit status: 0 done; 2 the package cannot be fetched; 3 it does not match its
# pinned integrity; 1 anything else (the generator explains).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../case_tables.inc}
dir=$("$here/fetch_package.sh")
exec node "$here/generate_case_tables.mjs" "$dir" "$out"
