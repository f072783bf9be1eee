#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every benchmark and writes the report: docs/benchmarks.md and its plot
# docs/benchmarks.png.
#
#   bash scripts/bench.sh [--seconds N] [--out FILE.md]
#
# 1. bench_block_cost: the host-side cost of one block per profile, the direct
#    path, memcpy and spa_ringbuffer, against a realtime thread on a fake stream.
# 2. bench_e2e on private PipeWire sessions (scripts/pw-session.sh), N seconds
#    of audio per client (default 20): the library's host under each profile,
#    pw-cat, an SDL2 host and a hand-written pw_stream client with a host
#    thread (bench_host_ring), each client's CPU per thread, the profiles
#    held to the peers three times in turn with them; at 44100/64, again
#    with every core of the run loaded by stress-ng (there also every host
#    side with its thread at realtime priority), at 48000 Hz with a forced
#    quantum of 256 and of 1024; then 1, 4, 16 and 32 processes of each
#    profile that does not spin, and of pw-cat, at once on a 48 kHz
#    negotiated graph (CPU per client, late cycles, the driver's busy share).
#    The same block cost across channels 1/2/6/8 × fpc 64/256/1024, and what
#    building a client's buffers costs (bench_creation).
# 3. bench_pending on a 48 kHz graph with a negotiated quantum: the pending
#    audio of the lock-step profiles over N seconds, a naive and a query host.
# 4. bench_e2e on a 48 kHz negotiated graph, which resamples every stream:
#    every profile, the direct path and the peers, told apart by markers.
# About 25 minutes with the default 20 s; nothing in it fails on a figure.
# ZULO_BENCH_BUILD names the build directory (default build-bench), so that
# two runs (a library before and after a change, through LD_LIBRARY_PATH) can
# go side by side.
#
# The run uses the CPUs it is allowed: on a shared machine confine it, the
# private session and stress-ng with it, e.g. `taskset -c 12-14 bash scripts/bench.sh`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
out=docs/benchmarks.md
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: bash scripts/bench.sh [--seconds N] [--out FILE.md]" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "bench: --seconds takes a positive whole number" >&2; exit 2; }
plot=${out%.md}.png
mkdir -p "$(dirname "$out")"

bash scripts/setup.sh bench
build=${ZULO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULO_BUILD_BENCH=ON -DZULO_BUILD_TESTS=OFF \
  -DZULO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_block_cost bench_creation bench_e2e bench_pending >/dev/null

work=$build/bench-run
rm -rf "$work"
mkdir -p "$work"
session=""
stress=""
cleanup() {
  [[ -n $stress ]] && kill "$stress" 2>/dev/null && wait "$stress" 2>/dev/null
  [[ -n $session ]] && bash scripts/pw-session.sh stop "$session" >/dev/null 2>&1
  return 0
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
t0=$SECONDS

echo "bench: block cost (about 3 minutes)"
# The library's lines (a "BUFFER OVERRUN" per empty cycle) go to a file.
"$build/bench/bench_block_cost" --sweep-ms=400 --markdown="$work/micro.md" >"$work/micro.stdout" 2>"$work/micro.log"
"$build/bench/bench_creation" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | bash bench/report/creation-rows.sh >"$work/creation.md"

# run_condition SLUG LABEL QUANTUM LOADED CASES [SIGNAL] [RATE] [CLIENTS]
# QUANTUM 0: the graph's rate and quantum negotiated (48 kHz), the streams
# resampled, the clients told apart by markers (SIGNAL markers); so too at a
# RATE other than 44100. CLIENTS: that many processes of each case at once.
run_condition() {
  local slug=$1 label=$2 quantum=$3 loaded=$4 cases=$5 signal=${6:-indexed} rate=${7:-44100} clients=${8:-0} fpc=$3
  [[ $quantum == 0 ]] && { rate=0; fpc=64; }
  echo "bench: end to end, $label"
  session=$PWD/$build/pw/$slug
  ZULO_PW_RATE=$rate ZULO_PW_QUANTUM=$quantum bash scripts/pw-session.sh start "$session"
  if [[ $loaded == yes ]]; then
    # One worker on each CPU the run may use, and only there.
    stress-ng --cpu "$(nproc)" --taskset "$cpus" --timeout 3600s --quiet &
    stress=$!
    sleep 1
  fi
  mkdir -p "$work/$slug"
  ( eval "$(bash scripts/pw-session.sh env "$session")"
    "$build/bench/bench_e2e" --seconds="$seconds" --fpc="$fpc" --condition="$label" --slug="$slug" \
      --cases="$cases" --signal="$signal" --clients="$clients" --work="$work/$slug" \
      --markdown="$work/$([[ $clients == 0 ]] && echo e2e || echo groups).md" --tsv="$work/e2e.tsv" ) \
    || echo "bench: some clients of '$label' failed; see the report"
  cleanup
  session=""
  stress=""
}
# run_desktop_graph: pending audio over time on a graph at 48000 Hz with its
# quantum left to negotiation, as on a desktop: the lock-step profiles with a
# host writing fpc frames per get and one writing zulopw_next_cycle_frames.
run_desktop_graph() {
  echo "bench: pending audio on a 48 kHz negotiated graph"
  session=$PWD/$build/pw/desktop
  ZULO_PW_RATE=0 ZULO_PW_QUANTUM=0 bash scripts/pw-session.sh start "$session"
  {
    echo "| Profile | Host | Pending after 1 s (ms) | Pending at the end (ms) | Growth (ms/s) | BUFFER UNDERRUN lines | EXTREME lines | Silence (frames) | CPU (ms/s) |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for profile in notif_spice signal_spice; do
      for host in naive query; do
        ( eval "$(bash scripts/pw-session.sh env "$session")"
          "$build/bench/bench_pending" --seconds="$seconds" --profile="$profile" --host="$host" ) \
          | bash bench/report/pending-row.sh "$profile | $host"
      done
    done
  } >"$work/desktop.md"
  cleanup
  session=""
}
run_desktop_graph
cpus=$(taskset -pc $$ | sed 's/.*: //')
plain="notif_callback,notif_spice,signal_spice,twin_cursor,audio_format,direct,direct (realtime host),pull,pw-cat,sdl2,pw_stream + host thread"
# Whole-process CPU moves by a quarter between two runs of one client here:
# the profiles that the peers are held to run twice more, in turn with
# pw-cat and the hand-written client of the same shape, and the summary
# gives the mean of each client's runs.
rounds="notif_callback,signal_spice,twin_cursor,pw_stream + host thread,pw-cat"
rounds="$rounds,$rounds"
# Float samples beside 16-bit, and SDL2 playing float, on the client's own graph.
float_cases="notif_spice (f32),notif_callback (f32),twin_cursor (f32),direct (f32),sdl2 (f32)"
run_condition q64 "44100/64" 64 no "$plain,$float_cases,$rounds"
run_condition r48 "48 kHz negotiated, every stream resampled" 0 no "$plain,$rounds" markers
run_condition q64-loaded "44100/64, every core of the run loaded (stress-ng)" 64 yes all
run_condition s256 "48000/256, every stream resampled" 256 no "$plain,$rounds" markers 48000
run_condition s1024 "48000/1024, every stream resampled" 1024 no "$plain,$rounds" markers 48000
# Many clients on one graph: notif_spice's host spins by design, a core each.
for n in 1 4 16 32; do
  run_condition "many$n" "48 kHz negotiated" 0 no "notif_callback,signal_spice,twin_cursor,pw-cat" markers 0 "$n"
done

echo "bench: plot and report"
bash bench/report/plot.sh "$work/e2e.tsv" "$work" "$plot"
bash bench/report/summary.sh "$work/e2e.tsv" "44100/64" "48 kHz negotiated, every stream resampled" >"$work/summary.md"
bash bench/report/summary.sh "$work/e2e.tsv" "48000/256, every stream resampled" "48000/1024, every stream resampled" \
  >"$work/summary-fixed.md"
bash bench/report/write.sh "$work" "$out" "$(basename "$plot")" "$seconds" "$started" \
  "$load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)" "$(( (SECONDS - t0 + 30) / 60 ))"
echo "bench: wrote $out and $plot in $(( SECONDS - t0 )) s"
