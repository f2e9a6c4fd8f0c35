#!/usr/bin/env bash
# Installs, where missing, the Debian packages that the Python package needs
# to be built, tested and installed with pip for Debian's python3. Uses sudo
# when not run as root; does nothing when all are there.
set -euo pipefail
packages=(
  python3-dev pybind11-dev python3-numpy  # the extension module
  python3-pytest                          # its tests
  python3-dask python3-distributed python3-pandas python3-zstandard  # vorntext.dask and its tests
  python3-venv python3-setuptools python3-wheel  # pip install into a virtual environment
)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "python/install-deps.sh: installing ${missing[*]}" >&2
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
# Without recommends: pandas alone would bring scipy, matplotlib and more.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
