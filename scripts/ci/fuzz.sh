#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the configuration loader's libFuzzer target (fuzz/) with clang and
# runs it for a bounded time over the seed corpus in fuzz/corpus. New inputs
# go to a corpus in the build directory, so the repository's stays small;
# a finding is written there under artifacts/ and fails the run (keep it in
# fuzz/corpus once fixed, so that every later run replays it).
#
#   scripts/ci/fuzz.sh                       60 s (CI)
#   ZULO_FUZZ_SECONDS=3600 scripts/ci/fuzz.sh an hour, by hand
#   scripts/ci/fuzz.sh build                 the build alone
#
# Environment: ZULO_FUZZ_DIR (build directory, default build-fuzz),
# ZULO_FUZZ_SECONDS (default 60), ZULO_FUZZ_FORKS (parallel workers through
# libFuzzer's -fork, default 0: one process).
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=${ZULO_FUZZ_DIR:-build-fuzz}
seconds=${ZULO_FUZZ_SECONDS:-60}
forks=${ZULO_FUZZ_FORKS:-0}
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed (bash scripts/setup.sh)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S fuzz -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
[ "${1:-}" = build ] && exit 0
mkdir -p "$dir/corpus" "$dir/artifacts"

# -close_fd_mask=1: the loader prints a line per key applied; the fuzzer's
# own report goes to standard error.
"$dir/fuzz_config" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -fork="$forks" -close_fd_mask=1 -print_final_stats=1 -dict=fuzz/config.dict \
  -artifact_prefix="$dir/artifacts/" "$dir/corpus" fuzz/corpus 2>"$dir/fuzz.log" || {
  echo "fuzz: a finding; the input is in $dir/artifacts/, the report follows" >&2
  tail -n 60 "$dir/fuzz.log" >&2
  exit 1
}
grep -E '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$dir/fuzz.log" | sed 's/^/fuzz: /' || true
echo "fuzz: corpus $(find "$dir/corpus" -type f | wc -l) inputs, no finding in ${seconds} s"
