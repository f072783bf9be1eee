#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libzuloton-pw0, libzuloton-pw-dev, zuloplay)
# into BUILD_DIR (default build-deb) and lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZULO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# cpack reports its steps on standard error: shown only when it fails.
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
ls "$build"/*.deb
