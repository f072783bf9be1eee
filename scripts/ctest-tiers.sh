#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tests of one build directory: the unit and cycle tiers on every
# core, then the end-to-end tier one test at a time (ZULO_E2E_JOBS=2 runs two
# at a time on a machine with cores to spare). Each end-to-end test plays on a
# private PipeWire session of its own and bounds its glitches against pw-play
# on that session in the same run; on two cores a second session beside it
# now and then pushed a play past its reference, so CI keeps them apart.
#   scripts/ctest-tiers.sh BUILD_DIR [CTEST_ARGS...]   (e.g. -E NAME to leave a test out)
set -euo pipefail
dir=$1
shift
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -LE e2e "$@"
ctest --test-dir "$dir" --output-on-failure -j"${ZULO_E2E_JOBS:-1}" -L e2e "$@"
