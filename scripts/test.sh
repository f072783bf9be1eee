#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets everything up, builds and runs the whole test suite: the three test
# tiers, then the extra checks under scripts/ci/ (sanitizer builds, fuzzing,
# the benchmarks once, the example against a staged install and against the
# installed Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The build and the tests must leave the work tree as they found it: build
# directories are ignored, and nothing else may be written into the tree.
tree_state() { git status --porcelain --untracked-files=all 2>/dev/null || true; }
tree_before=$(tree_state)

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
bash scripts/ctest-tiers.sh build

for check in scripts/ci/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check"
  bash "$check"
done
tree_after=$(tree_state)
if [ "$tree_after" != "$tree_before" ]; then
  echo "test: the build or the tests changed the work tree (generated files belong in build/ or .gitignore):" >&2
  diff <(echo "$tree_before") <(echo "$tree_after") | sed -n 's/^> /  /p' >&2
  exit 1
fi
echo "all tests passed"
