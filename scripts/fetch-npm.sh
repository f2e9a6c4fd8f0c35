#!/usr/bin/env bash
# Fetches one pinned npm package tarball into the cache (outside the source
# tree), checks it against its known sha512 integrity before anything reads
# it, unpacks it, and prints the unpacked package directory.
#
# Usage: fetch-npm.sh NAME VERSION INTEGRITY [PATH-IN-PACKAGE...]
#   With paths, only those members of the package are unpacked.
# Cache: $VORN_CACHE_DIR, else $XDG_CACHE_HOME/vorn-text, else ~/.cache/vorn-text.
# Exit status 0 on success; 2 when the package cannot be fetched; 3 when the
# tarball does not match its integrity (it is then deleted).
set -euo pipefail
name=$1 version=$2 integrity=$3
shift 3
cache=${VORN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn-text}
safe=$(printf '%s' "$name" | tr '/@' '__')
dir="$cache/npm/$safe-$version"
tgz="$dir.tgz"
mkdir -p "$cache/npm"

# One fetch or unpack of a package at a time, across processes (tests run in parallel).
exec 9>"$dir.lock"
flock 9

verify() {
  local want=${integrity#sha512-} got
  got=$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)
  [ "$got" = "$want" ]
}

if [ ! -f "$tgz" ] || ! verify; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && npm pack --silent "$name@$version" >/dev/null 2>"$tmp/err"); then
    echo "fetch-npm: cannot fetch $name@$version: $(tail -n 3 "$tmp/err")" >&2
    exit 2
  fi
  mv "$tmp"/*.tgz "$tgz"
  if ! verify; then
    rm -f "$tgz"
    echo "fetch-npm: $name@$version does not match its pinned integrity; deleted" >&2
    exit 3
  fi
  rm -rf "$dir"
fi

# Unpack what is asked for and not yet there (everything when nothing is named).
mkdir -p "$dir"
if [ $# -eq 0 ]; then
  if [ ! -f "$dir/.complete" ]; then
    tar -xzf "$tgz" -C "$dir" --strip-components=1
    touch "$dir/.complete"
  fi
else
  missing=()
  for p in "$@"; do [ -e "$dir/$p" ] || missing+=("package/$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    tar -xzf "$tgz" -C "$dir" --strip-components=1 "${missing[@]}"
  fi
fi
printf '%s\n' "$dir"
