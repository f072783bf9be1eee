#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Valgrind memcheck of a host's whole life with the library under every
# profile (create, start, play, stop, destroy; tests/reliability/play_once.cpp)
# on a private PipeWire session. Fails on any invalid access, any use of
# uninitialised memory and any definite or indirect leak. No suppressions are
# needed: what PipeWire keeps for the process's lifetime is "still reachable".
#
#   scripts/ci/valgrind.sh                  one second per profile (CI)
#   ZULO_PLAY_S=30 scripts/ci/valgrind.sh   longer, by hand
#
# Environment: ZULO_VALGRIND_DIR (build directory, default build, the one
# scripts/test.sh has just built; configured RelWithDebInfo when it has no
# configuration yet, and never a sanitized one: valgrind cannot run those).
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=${ZULO_VALGRIND_DIR:-build}
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if grep -q '^ZULO_SANITIZE:STRING=.' "$dir/CMakeCache.txt"; then
  echo "valgrind: $dir is a sanitized build; set ZULO_VALGRIND_DIR to a plain one" >&2
  exit 1
fi
cmake --build "$dir" -j"$(nproc)" --target reliability_play_once >/dev/null

log=$dir/valgrind.log
# --fair-sched: the lock-step profiles spin on both sides; valgrind's default
# lock would let a spinning thread starve the one it waits for.
if ! bash scripts/pw-session.sh run "$dir/valgrind-session" -- \
    valgrind --tool=memcheck --fair-sched=yes --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --track-origins=yes --num-callers=40 --error-exitcode=99 --log-file="$log" \
      "$dir/tests/reliability/reliability_play_once" >"$dir/valgrind.stdout"; then
  echo "valgrind: memcheck failed; the report follows (also in $log)" >&2
  cat "$log" >&2
  exit 1
fi
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$log" | sed 's/^==[0-9]*== /valgrind: /'
