#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tests of one build directory: the unit and cycle tiers in parallel,
# then the end-to-end tier one test at a time. Each end-to-end test counts the
# glitches of a real 64-frame graph, which a second busy test beside it on a
# small machine would multiply.
#   scripts/ctest-tiers.sh BUILD_DIR [CTEST_ARGS...]   (e.g. -E NAME to leave a test out)
set -euo pipefail
dir=$1
shift
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -LE e2e "$@"
ctest --test-dir "$dir" --output-on-failure -L e2e "$@"
