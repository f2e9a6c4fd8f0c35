#!/usr/bin/env bash
# Installs, where missing, the Debian packages that a group of the project's
# commands needs, so that each works on a fresh machine:
#   scripts/install-deps.sh GROUP...
#   build    the library, the engine and vorn-text (zlib and zstd for
#            compressed inputs and outputs, libmicrohttpd for vorn-text serve)
#   test     what the install and index tests use beyond the build: pkg-config,
#            dpkg-shlibdeps and file for the package, lintian to check it,
#            strace to kill a writer at chosen system calls and to record
#            the calls from which the power-loss test builds its crash states
#   python   the Python package: pybind11, numpy, pytest, Dask, pandas and
#            zstandard (zstd files in the Dask search), venv
#            and setuptools for pip
#   tidy     clang-tidy 14, for scripts/tidy.sh
#   ci       what only .ci/run uses: clang with its sanitizer and libFuzzer
#            runtimes, ICU for the NFC oracle, valgrind
# Does nothing when everything is there. Not as root it uses sudo where that
# works without a password; otherwise it names what is missing and fails for
# the build group (nothing can be built without it) and only warns for the
# others (the tests that need them say so and are skipped).
set -euo pipefail

packages_of() {
  case $1 in
    build) echo zlib1g-dev libzstd-dev libmicrohttpd-dev ;;
    test) echo pkgconf dpkg-dev file lintian strace ;;
    # Without recommends: pandas alone would bring scipy, matplotlib and more.
    python) echo python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed \
                 python3-pandas python3-zstandard python3-venv python3-setuptools python3-wheel ;;
    tidy) echo clang-tidy-14 ;;
    ci) echo clang libclang-rt-14-dev libicu-dev valgrind ;;
    *) echo "scripts/install-deps.sh: no group $1 (build, test, python, tidy, ci)" >&2; return 2 ;;
  esac
}

[ $# -gt 0 ] || { echo "usage: scripts/install-deps.sh GROUP... (build, test, python, tidy, ci)" >&2; exit 2; }
missing=()
needed=false
for group in "$@"; do
  for pkg in $(packages_of "$group"); do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
      [ "$group" = build ] && needed=true
    fi
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2> /dev/null; then
    as_root=(sudo -n)
  else
    echo "not installed: ${missing[*]} (sudo apt-get install ${missing[*]})" >&2
    if $needed; then exit 1; fi
    echo "the tests that need them are skipped" >&2
    exit 0
  fi
fi
echo "installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
