#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets everything up, builds and runs the whole test suite: the three test
# tiers, then the extra checks under scripts/ci/ (sanitizer builds, fuzzing,
# the benchmarks once, the example against a staged install).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
bash scripts/ctest-tiers.sh build

for check in scripts/ci/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check"
  bash "$check"
done
echo "all tests passed"
