#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets everything up, builds and tests.
#
#   scripts/test.sh           everything CI runs: the three test tiers, then
#                             the checks under scripts/ci/ (sanitizer builds,
#                             fuzzing, valgrind, the benchmarks once, the
#                             examples against a staged install and against
#                             the Debian packages unpacked into a throwaway
#                             root); about 30 minutes on two cores
#   scripts/test.sh --quick   the edit loop: build, unit and cycle tiers
#
# The set-up (scripts/setup.sh) installs missing Debian packages and needs
# root or sudo for that; once they are there nothing runs as root, and no
# installed package is added, changed or removed.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
bash scripts/setup.sh

# The build and the tests must leave the work tree as they found it: build
# directories are ignored, and nothing else may be written into the tree.
tree_state() { git status --porcelain --untracked-files=all 2>/dev/null || true; }
tree_before=$(tree_state)

# Each stage's wall-clock time, so that a slow one shows in CI's log.
stage_start=$SECONDS
stage_done() { echo "== $1: $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
stage_done build
if (( quick )); then
  ctest --test-dir build --output-on-failure -j"$jobs" -LE e2e
  stage_done "unit and cycle tiers"
else
  # A job beside the tests, in a process group of its own (set -m) so that
  # an exit on a failure ends all of it; its output goes to a log, shown
  # when the job ends.
  declare -A job_pid
  trap 'for pid in "${job_pid[@]}"; do kill -- -"$pid" 2>/dev/null || true; done' EXIT
  start_job() {  # start_job NAME COMMAND...
    local name=$1
    shift
    set -m
    "$@" >"build/$name.log" 2>&1 &
    set +m
    job_pid[$name]=$!
  }
  finish_job() {  # finish_job NAME
    wait "${job_pid[$1]}" || { cat "build/$1.log" >&2; echo "test: $1 failed" >&2; exit 1; }
    cat "build/$1.log"
    unset "job_pid[$1]"
  }

  # The later checks' own builds (sanitizers, fuzzer, packages) compile while
  # tests run: the end-to-end tests mostly wait on the audio clock, and the
  # compilers run under SCHED_IDLE, so they take only the processor time the
  # tests leave and never delay a test's thread. The ASan build comes first,
  # so that its tests can start after the tiers while the rest builds.
  start_job asan-build chrt --idle 0 bash scripts/ci/sanitizers.sh build asan
  start_job other-builds chrt --idle 0 bash -c 'bash scripts/ci/sanitizers.sh build tsan &&
    bash scripts/ci/fuzz.sh build && bash scripts/package.sh build-deb >/dev/null'
  bash scripts/ctest-tiers.sh build
  stage_done "test tiers"
  finish_job asan-build
  stage_done "the ASan build, after the tiers"
  echo "== scripts/ci/sanitizers.sh asan"
  bash scripts/ci/sanitizers.sh asan
  stage_done "scripts/ci/sanitizers.sh asan"
  finish_job other-builds
  stage_done "the other checks' builds, after ASan's tests"

  # The fuzzer keeps one core busy for a fixed time: it runs beside the short
  # checks, which mostly wait on the audio clock. TSan, which keeps both
  # cores busy, comes last.
  start_job fuzz bash scripts/ci/fuzz.sh
  for check in scripts/ci/*.sh; do
    case $check in */fuzz.sh | */sanitizers.sh) continue ;; esac
    echo "== $check"
    bash "$check"
    stage_done "$check"
  done
  echo "== scripts/ci/fuzz.sh (beside the checks above)"
  finish_job fuzz
  stage_done "scripts/ci/fuzz.sh, after them"
  echo "== scripts/ci/sanitizers.sh tsan"
  bash scripts/ci/sanitizers.sh tsan
  stage_done "scripts/ci/sanitizers.sh tsan"
fi

tree_after=$(tree_state)
if [ "$tree_after" != "$tree_before" ]; then
  echo "test: the build or the tests changed the work tree (generated files belong in build/ or .gitignore):" >&2
  diff <(echo "$tree_before") <(echo "$tree_after") | sed -n 's/^> /  /p' >&2
  exit 1
fi
if (( quick )); then
  echo "quick tests passed (the end-to-end tier and scripts/ci/ not run: bash scripts/test.sh)"
else
  echo "all tests passed"
fi
