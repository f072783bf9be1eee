#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the benchmarks build and run once, briefly, so that they keep working:
# the block-cost benchmark with a few blocks per row (and per shape), the
# cost of building a client's buffers, and the end-to-end runner with one
# second of audio per client on a private PipeWire session, then two clients
# on a 48 kHz negotiated graph told apart by markers, two processes at once
# on that graph, 48000/256, the loaded condition (where stress-ng is
# installed) and the report's summary table. It fails only when a benchmark
# cannot run, never on a figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZULO_BUILD_DIR:-build}
if [[ ! -x $build/bench/bench_block_cost || ! -x $build/bench/bench_creation || ! -x $build/bench/bench_e2e ]]; then
  cmake -S . -B "$build" -DZULO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench_block_cost bench_creation bench_e2e >/dev/null
fi
work=$(mktemp -d /tmp/zulo-bench-smoke-XXXXXX)
session=$work/pw
trap 'bash scripts/pw-session.sh stop "$session" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$build/bench/bench_block_cost" --blocks=50 --free-blocks=2000 --repetitions=1 --sweep-ms=1 --markdown="$work/micro.md" \
  >/dev/null 2>"$work/micro.log" || { cat "$work/micro.log" >&2; exit 1; }
echo "bench-smoke: block cost ran ($(grep -c '^| ' "$work/micro.md") table rows)"
"$build/bench/bench_creation" --benchmark_min_time=0.01 >/dev/null 2>"$work/creation.log" \
  || { cat "$work/creation.log" >&2; exit 1; }
echo "bench-smoke: creation cost ran"

bash scripts/pw-session.sh start "$session"
eval "$(bash scripts/pw-session.sh env "$session")"
"$build/bench/bench_e2e" --seconds=1 --fpc=64 --condition="smoke" --cases=all --work="$work" \
  --markdown="$work/e2e.md" --tsv="$work/e2e.tsv" 2>"$work/e2e.log" || { cat "$work/e2e.log" "$work/e2e.md" >&2; exit 1; }
echo "bench-smoke: end to end ran for $(wc -l <"$work/e2e.tsv") clients"
bash scripts/pw-session.sh stop "$session" >/dev/null
ZULO_PW_RATE=0 ZULO_PW_QUANTUM=0 bash scripts/pw-session.sh start "$session"
"$build/bench/bench_e2e" --seconds=1 --fpc=64 --signal=markers --condition="smoke, 48 kHz" --cases="direct,sdl2" \
  --work="$work" --slug=r48 --markdown="$work/e2e48.md" --tsv="$work/e2e48.tsv" 2>"$work/e2e48.log" \
  || { cat "$work/e2e48.log" "$work/e2e48.md" >&2; exit 1; }
echo "bench-smoke: end to end on a 48 kHz graph ran for $(wc -l <"$work/e2e48.tsv") clients"
"$build/bench/bench_e2e" --seconds=1 --fpc=64 --signal=markers --clients=2 --condition="smoke, 2 clients" \
  --cases="twin_cursor,pw-cat" --work="$work" --slug=many --markdown="$work/many.md" --tsv="$work/many.tsv" \
  2>"$work/many.log" || { cat "$work/many.log" "$work/many.md" >&2; exit 1; }
echo "bench-smoke: $(grep -c '| 2 |' "$work/many.md") groups of two clients ran on one graph"
bash scripts/pw-session.sh stop "$session" >/dev/null
ZULO_PW_RATE=48000 ZULO_PW_QUANTUM=256 bash scripts/pw-session.sh start "$session"
"$build/bench/bench_e2e" --seconds=1 --fpc=256 --signal=markers --condition="smoke, 48000/256" \
  --cases="notif_callback,pw-cat" --work="$work" --slug=s256 --markdown="$work/e2e.md" --tsv="$work/e2e.tsv" \
  2>"$work/s256.log" || { cat "$work/s256.log" >&2; exit 1; }
echo "bench-smoke: end to end on 48000/256 ran"
bash scripts/pw-session.sh stop "$session" >/dev/null
# The loaded condition: stress-ng comes with `setup.sh bench`; without it, the
# step is skipped and says so.
if command -v stress-ng >/dev/null; then
  bash scripts/pw-session.sh start "$session"
  stress-ng --cpu 2 --timeout 20s --quiet &
  stress=$!
  "$build/bench/bench_e2e" --seconds=1 --fpc=64 --condition="smoke, loaded" \
    --cases="notif_spice (realtime host),pw-cat" --work="$work" --slug=loaded --markdown="$work/e2e.md" \
    --tsv="$work/e2e.tsv" 2>"$work/loaded.log" || { kill "$stress"; cat "$work/loaded.log" >&2; exit 1; }
  kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true
  echo "bench-smoke: end to end under stress-ng ran"
else
  echo "bench-smoke: no stress-ng (bash scripts/setup.sh bench installs it); the loaded condition is skipped"
fi
bash bench/report/summary.sh "$work/e2e.tsv" "smoke" >"$work/summary.md"
echo "bench-smoke: the summary table has $(( $(wc -l <"$work/summary.md") - 2 )) rows"
