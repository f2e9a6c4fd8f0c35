#!/usr/bin/env bash
# Installs, where missing, the Debian packages that the Python package needs
# to be built, tested and installed with pip for Debian's python3.
exec "$(dirname "$0")/../scripts/install-deps.sh" build python
