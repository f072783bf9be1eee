#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: sets everything up, builds, and plays a short piece of music
# (made at build time by tools/melody) through zuloplay.
#
# With a PipeWire session of your own it plays there, to your speakers. With
# none (a server, a container, CI) it starts the project's private headless
# session, records what reached its null sink into a WAV file, says where the
# file is and how it compares with what was sent. Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${ZULO_BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target zuloplay demo-music zulo-wavcmp >/dev/null
music=$build/demo/melody.wav
zuloplay=$build/tools/zuloplay/zuloplay

if timeout 3 pw-cli info 0 >/dev/null 2>&1; then
  echo "demo: playing $music on your PipeWire session"
  exec "$zuloplay" --quiet "$music"
fi

# The private session runs a 1024-frame quantum and the client the same
# period, as the end-to-end tests do: the 64-frame default is the library's
# low-latency setting, and on a shared virtual machine it glitches whoever
# plays (PipeWire's own pw-play too).
quantum=${ZULO_DEMO_QUANTUM:-1024}
session=$(mktemp -d /tmp/zulo-demo-XXXXXX)
capture=$PWD/$build/demo/capture.wav
trap 'bash scripts/pw-session.sh stop "$session" >/dev/null 2>&1 || true; rm -rf "$session"' EXIT
echo "demo: no PipeWire session answered here; starting a private headless one (quantum $quantum)"
ZULO_PW_QUANTUM=$quantum bash scripts/pw-session.sh start "$session"
eval "$(bash scripts/pw-session.sh env "$session")"
printf '{"audio": {"fpc": %d}}\n' "$quantum" >"$session/demo.json"

bash scripts/pw-session.sh capture-start "$session" "$capture"
status=0
"$zuloplay" --quiet --config "$session/demo.json" "$music" || status=$?
bash scripts/pw-session.sh capture-stop "$session"
[[ $status -eq 0 ]] || { echo "demo: zuloplay failed (exit status $status)" >&2; exit "$status"; }

echo "demo: what reached the sink is in $capture; compared with what was sent:"
"$build/tools/wavcmp/zulo-wavcmp" "$music" "$capture"
