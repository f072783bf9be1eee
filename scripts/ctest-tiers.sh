#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tests of one build directory: the unit and cycle tiers on every
# core, then the end-to-end tier two tests at a time (ZULO_E2E_JOBS). Each
# end-to-end test plays on a private PipeWire session of its own and bounds
# its glitches against pw-play on that session in the same run; two at a time
# kept every figure within its reference on two cores, while more would
# crowd the realtime threads of a small machine. The soak and the tests of
# realtime hosts run alone (RUN_SERIAL).
#   scripts/ctest-tiers.sh BUILD_DIR [CTEST_ARGS...]   (e.g. -E NAME to leave a test out)
set -euo pipefail
dir=$1
shift
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -LE e2e "$@"
ctest --test-dir "$dir" --output-on-failure -j"${ZULO_E2E_JOBS:-2}" -L e2e "$@"
