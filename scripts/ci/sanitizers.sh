#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole project under the sanitizers, each in a build of its own, and its
# test suite run there:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer (leak check on):
#               the unit and cycle tiers, and of the end-to-end tier the tests
#               whose memory is the library's own beside a real server: the
#               client's lifecycle, the direct path, identity, misuse, the
#               reconnections and rebuilds, the soak, zuloplay's failures and
#               restarts (ZULO_ASAN_E2E, a ctest -R regex; ZULO_ASAN_ZULOPLAY,
#               a gtest filter of zuloplay_e2e);
#   build-tsan  ThreadSanitizer: the unit and cycle tiers and a bounded subset
#               of the end-to-end tier (ZULO_TSAN_E2E, a ctest -R regex), with
#               the narrow suppressions of tests/tsan.supp.
# The end-to-end plays left out (the transfers, the graphs, timing, the
# self-tests, blocked output) add nothing that a sanitizer sees: the stream's
# buffers are PipeWire's shared memory, which neither instruments, and the
# same cycle code runs on the cycle tier's heap buffers under both.
# The builds are Debug (-O0): they compile in a third of the time of optimised
# ones, and the tests wait on the audio clock rather than the processor.
# gcc, because its sanitizer runtimes link into the shared library as they
# are (clang's ASan runtime would need -shared-libasan for --no-undefined).
#
#   scripts/ci/sanitizers.sh                   both (CI)
#   scripts/ci/sanitizers.sh asan | tsan       one of them
#   scripts/ci/sanitizers.sh build [asan|tsan] the builds alone, no test (scripts/test.sh
#                                              compiles them while other tests run)
#   ZULO_ASAN_E2E=. ZULO_ASAN_ZULOPLAY='*' scripts/ci/sanitizers.sh asan
#                                              every e2e test under ASan but the
#                                              graph matrix, by hand
#   ZULO_TSAN_E2E=. ZULO_TSAN_OUTPUT='*' ZULO_TSAN_FAULTS='*' scripts/ci/sanitizers.sh tsan
#                                              every e2e test under TSan, by hand
#
# Environment: ZULO_ASAN_DIR, ZULO_TSAN_DIR (build directories, default
# build-asan and build-tsan), ZULO_ASAN_E2E, ZULO_ASAN_ZULOPLAY, ZULO_TSAN_E2E,
# ZULO_TSAN_OUTPUT (a gtest filter for the blocked-output test under TSan),
# ZULO_TSAN_FAULTS (the same for the server-fault test), ZULO_ASAN_SKIP ('^$'
# skips nothing).
set -euo pipefail
cd "$(dirname "$0")/../.."

which=${1:-all}
jobs=$(nproc)
asan_dir=${ZULO_ASAN_DIR:-build-asan}
tsan_dir=${ZULO_TSAN_DIR:-build-tsan}
# The end-to-end tests ASan runs: those that drive the library's own memory
# beside a real server (teardown on a lost server, rebuilt streams, threads
# that stop and destroy together). zuloplay's part: its failures (bad
# options, bad files), its controls and a restart under every host side.
asan_e2e=${ZULO_ASAN_E2E:-^(e2e_client|e2e_direct|e2e_identity|reliability_(live_misuse|lifecycle_threads|realtime_rebuild|stream_rebuild|reconnect|server_faults|soak)|zuloplay_e2e)$}
asan_zuloplay=${ZULO_ASAN_ZULOPLAY:-ZuloplayFailures.*:*/ZuloplayRoutes.PlaysOnAcrossAServerRestart/*:ZuloplayPlayback.SignalStopsPlaybackCleanly:ZuloplayPlayback.PauseAndFlushSignals:ZuloplayPlayback.NameRoleAndTargetReachTheStream}
# The fault, misuse and soak tests drive the library's threads hardest; the
# client test adds the plain lifecycle. The soak is shortened for TSan below.
tsan_e2e=${ZULO_TSAN_E2E:-^(reliability_.*|e2e_client)$}
# Of the blocked-output test, one handshake host (whose idle cycles' lines
# fill the realtime lane) on each output, and the flood: the lanes and the
# writer that every profile shares are the cycle tier's test_lines, which
# runs whole here, and the children of every profile take four minutes under
# the race detector (ZULO_TSAN_OUTPUT='*' runs them all).
tsan_output=${ZULO_TSAN_OUTPUT:-*/notif_callback_*:Flood.*}
# Of the server faults, the killed server under every profile with
# reconnection on, where the core listener, the backoff's timer and the
# rebuild run beside the host's threads; without reconnection and without a
# session manager the same teardown runs once, and ASan runs those whole.
tsan_faults=${ZULO_TSAN_FAULTS:-Profiles/KilledServer.*-*_no_reconnection}
# Under both, of every test of those runs, all but the server away for ten
# seconds: the same loss and return as the others, after a longer backoff.
sanitized_reconnect=-Reconnect.ServerAwayForTenSeconds
# The capture matcher of the test harness runs on one thread: the race
# detector has nothing to see there (ASan checks it).
tsan_skip=^unit_channel_match$
# The graph matrix measures timing on other rates and quanta; its code paths
# run under ASan in the cycle tier's turn-rule tests (it stays out of
# ZULO_ASAN_E2E=. too).
asan_skip=${ZULO_ASAN_SKIP:-^e2e_graphs$}

# Configures DIR and builds the tests that each given ctest selection picks
# (a test's target has its name; ctest knows its tests once configured), and
# nothing else: what no sanitized test runs is not compiled a third time.
build() {  # build DIR SANITIZERS 'CTEST_ARGS'...
  local dir=$1 sanitize=$2 selection targets=()
  shift 2
  echo "sanitizers: building $dir (-fsanitize=$sanitize)"
  CC=gcc CXX=g++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DZULO_SANITIZE="$sanitize" \
    -DZULO_SELECTED_TARGETS= >/dev/null
  for selection in "$@"; do
    # shellcheck disable=SC2086
    mapfile -t -O "${#targets[@]}" targets < <(set -f; ctest --test-dir "$dir" -N $selection | sed -n 's/^ *Test *#[0-9]*: //p')
  done
  # A second ctest entry of one binary (a filtered part of it) is no target.
  mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p; s/^\([^ :]*\): phony$/\1/p' |
    grep -Fxf <(printf '%s\n' "${targets[@]}"))
  # One goal for all of them (zulo-selected): make runs several goals one at
  # a time, which leaves one of two cores idle on one-file test targets.
  cmake -S . -B "$dir" -DZULO_SELECTED_TARGETS="$(IFS=';'; echo "${targets[*]}")" >/dev/null
  cmake --build "$dir" -j"$jobs" --target zulo-selected >/dev/null
}

build_asan() { build "$asan_dir" address,undefined "-L unit|cycle" "-L e2e -R $asan_e2e -E $asan_skip"; }
build_tsan() { build "$tsan_dir" thread "-L unit|cycle -E $tsan_skip" "-L e2e -R $tsan_e2e"; }

# Runs part of an end-to-end test whose ctest entry sets its own filter
# (zuloplay_e2e leaves its realtime plays to a test of their own): the
# binary itself, from its build directory as ctest would, under a timeout.
run_part() {  # run_part DIR TEST GTEST_FILTER TIMEOUT_S
  local exe
  exe=$(find "$1/tests" -type f -executable -name "$2" -print -quit)
  [ -n "$exe" ] || { echo "sanitizers: no $2 in $1" >&2; return 1; }
  echo "sanitizers: $2 --gtest_filter=$3"
  (cd "$(dirname "$exe")" && timeout "$4" "./$2" --gtest_filter="$3" --gtest_brief=1)
}

run_asan() {
  build_asan
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$asan_dir" --output-on-failure -j"$jobs" -L 'unit|cycle'
  # The end-to-end tests one at a time, as under TSan: two sanitized ones at
  # once on two cores took a stop past its 100 ms bound.
  ZULO_SOAK_ROUNDS=25 ZULO_LONG_PLAY_S=5 GTEST_FILTER=$sanitized_reconnect \
    ctest --test-dir "$asan_dir" --output-on-failure -L e2e -R "$asan_e2e" -E "$asan_skip|^zuloplay_e2e$"
  if [[ zuloplay_e2e =~ $asan_e2e ]]; then
    run_part "$asan_dir" zuloplay_e2e "$asan_zuloplay-Realtime/*" 900
  fi
}

run_tsan() {
  build_tsan
  # history_size=7: the realtime thread runs many cycles between two reports'
  # accesses; a short history loses the older stack, and with it the
  # suppression's match.
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:history_size=7:second_deadlock_stack=1"
  ctest --test-dir "$tsan_dir" --output-on-failure -j"$jobs" -L 'unit|cycle' -E "$tsan_skip"
  # One at a time: under the race detector these tests keep both cores of a
  # small machine busy, and a spinning host starved by a second test plays
  # too little for the audio checks.
  ZULO_SOAK_ROUNDS=25 ZULO_LONG_PLAY_S=5 GTEST_FILTER=$sanitized_reconnect \
    ctest --test-dir "$tsan_dir" --output-on-failure -L e2e -R "$tsan_e2e" \
      -E '^(reliability_blocked_output|reliability_server_faults)$'
  if [[ reliability_server_faults =~ $tsan_e2e ]]; then
    GTEST_FILTER=$tsan_faults ctest --test-dir "$tsan_dir" --output-on-failure -R '^reliability_server_faults$'
  fi
  if [[ reliability_blocked_output =~ $tsan_e2e ]]; then
    GTEST_FILTER=$tsan_output ctest --test-dir "$tsan_dir" --output-on-failure -R '^reliability_blocked_output$'
  fi
}

case $which in
  all) run_asan; run_tsan ;;
  asan) run_asan ;;
  tsan) run_tsan ;;
  build)
    case ${2:-all} in
      all) build_asan; build_tsan ;;
      asan) build_asan ;;
      tsan) build_tsan ;;
    esac
    echo "sanitizers: built"; exit 0 ;;
  *) echo "usage: $0 [all|asan|tsan|build [asan|tsan]]" >&2; exit 2 ;;
esac
echo "sanitizers: $which passed"
