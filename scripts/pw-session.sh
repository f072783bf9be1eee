#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private, headless PipeWire session for tests and demos: pipewire, wireplumber
# (inside its own D-Bus session) and a null sink, all living in one directory that
# serves as XDG_RUNTIME_DIR. Nothing here talks to a session the user already runs.
#
#   pw-session.sh start DIR                 start the session (DIR is created, mode 700)
#   pw-session.sh wait-sink DIR [TIMEOUT_S] wait until the sink and the session manager are up
#   pw-session.sh env DIR                   print shell lines that point a client at DIR
#   pw-session.sh set-graph DIR RATE QUANTUM [DEFAULT_RATE]
#                                           force the graph's rate and quantum (0: negotiated);
#                                           DEFAULT_RATE: the rate it negotiates from now on
#   pw-session.sh capture DIR OUT.wav SECS  record what reaches the sink for SECS seconds
#   pw-session.sh capture-start DIR OUT.wav [RATE] [SINK] [FORMAT] / capture-stop DIR   same, in the
#                                           background; RATE of the recording, default 44100; SINK the
#                                           node.name of the sink recorded, default the null sink;
#                                           FORMAT s16 (the default) or f32, the graph's own samples
#   pw-session.sh add-sink DIR NAME         a second null sink named NAME (not the default)
#   pw-session.sh stop DIR                  end everything started for DIR (idempotent)
#   pw-session.sh run DIR -- CMD...         start, run CMD against the session, stop
#   pw-session.sh kill-server DIR           kill -9 pipewire only (fault tests)
#   pw-session.sh restart-server DIR        bring pipewire, wireplumber and the sink back
#   pw-session.sh stop-session-manager DIR  end wireplumber only
#   pw-session.sh restart-server-alone DIR  bring pipewire and the sink back, without wireplumber
#   pw-session.sh start-session-manager DIR start wireplumber and wait for the sink to be the default
#   pw-session.sh destroy-node DIR ID       destroy node ID, as a session manager or a user may
#   pw-session.sh remove-sink DIR / create-sink DIR   take the sink away / bring it back
#   pw-session.sh xruns DIR                 print how many late-client reports pipewire logged
#   pw-session.sh force-quantum DIR N       force the graph's quantum to N frames (0: negotiated)
#   pw-session.sh play DIR FILE [LATENCY]   pw-play FILE into the sink and wait for its end
#                                           (LATENCY: frames a cycle it asks for)
#
# Environment: ZULO_PW_RATE (forced graph rate, default 44100) and ZULO_PW_QUANTUM (forced
# quantum, default 64), 0 leaving either to negotiation; ZULO_PW_DEFAULT_RATE, the rate a
# graph without a forced one runs (default 48000, as a desktop's); ZULO_PW_LOG,
# PIPEWIRE_DEBUG for the pipewire daemon (default "2,pw.node:3"). Logs and state live in
# DIR/.zulo.
set -euo pipefail

readonly SINK=zulo-null-sink
readonly RATE=${ZULO_PW_RATE:-44100}
readonly QUANTUM=${ZULO_PW_QUANTUM:-64}
readonly DEFAULT_RATE=${ZULO_PW_DEFAULT_RATE:-48000}
readonly CAPTURE_RATE=44100
readonly GRACE_S=2
# Warnings, plus the info lines in which the graph reports late clients (see xruns).
readonly PW_LOG=${ZULO_PW_LOG:-2,pw.node:3}

ME=pw-session
CLEANUP_ON_FAIL=""

fail() {
  echo "$ME: $*" >&2
  if [[ -n $CLEANUP_ON_FAIL ]]; then stop_all; fi
  exit 1
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

bad_args() { echo "$ME: usage: pw-session.sh $*" >&2; exit 2; }

# --- paths and environment -------------------------------------------------------

set_dir() {
  [[ -n ${1:-} ]] || bad_args "$CMD DIR ..."
  [[ $1 != *[$'\n\'']* ]] || fail "DIR must not contain quotes or newlines: $1"
  DIR=$(realpath -m -- "$1")
  S=$DIR/.zulo                  # harness state: pids, logs, config, private home
  # A unix socket path is limited to 108 bytes.
  (( ${#DIR} + 12 <= 107 )) || fail "DIR path is too long for a unix socket: $DIR"
}

# Every child gets this environment and nothing else, so no PIPEWIRE_*, PULSE_*,
# DBUS_*, DISPLAY or user config can leak in. ZULO_PW_SESSION marks our processes.
session_env() {
  SENV=(env -i PATH="$PATH" LANG=C.UTF-8 HOME="$S/home"
        XDG_RUNTIME_DIR="$DIR" XDG_CONFIG_HOME="$S/config" XDG_STATE_HOME="$S/state"
        XDG_DATA_HOME="$S/data" XDG_CACHE_HOME="$S/cache"
        DBUS_SESSION_BUS_ADDRESS="unix:path=$S/no-bus"
        ZULO_PW_SESSION="$DIR")
}

# Runs a pw-* tool against the session; a hung server must not hang us.
pwx() { "${SENV[@]}" timeout 5 "$@"; }

# --- process bookkeeping ---------------------------------------------------------

alive() {  # zombies count as dead: our parent may not reap them at once
  local st
  [[ -n ${1:-} ]] && st=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [[ $st != Z ]]
}

pid_of() { cat "$S/$1.pid" 2>/dev/null || true; }

# All processes carrying this session's marker, whatever group they ended up in.
marked_pids() {
  grep -lzxF "ZULO_PW_SESSION=$DIR" /proc/[0-9]*/environ 2>/dev/null \
    | sed 's,^/proc/\([0-9]*\)/environ$,\1,' | grep -vx "$$" || true
}

# Sends SIG to each pid's process group (each daemon is a session leader), waits up to
# GRACE_S for them to go, then kills what is left.
end_pids() {
  local sig=$1; shift
  local p left
  for p in "$@"; do kill "-$sig" -- "-$p" 2>/dev/null || kill "-$sig" "$p" 2>/dev/null || true; done
  deadline "$GRACE_S"
  while in_time; do
    left=""
    for p in "$@"; do if alive "$p"; then left=1; fi; done
    [[ -z $left ]] && return 0
    sleep 0.02
  done
  for p in "$@"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
}

stop_named() {  # stop_named NAME SIG: end a recorded daemon and forget it
  local p
  p=$(pid_of "$1")
  if [[ -n $p ]] && alive "$p"; then end_pids "$2" "$p"; fi
  rm -f "$S/$1.pid"
}

stop_all() {
  [[ -n ${DIR:-} ]] || return 0
  [[ -d $S ]] && stop_named capture INT   # INT lets pw-record finish the WAV header
  [[ -d $S ]] && stop_named wireplumber TERM
  [[ -d $S ]] && stop_named pipewire TERM
  local rest
  rest=$(marked_pids)
  if [[ -n $rest ]]; then
    # shellcheck disable=SC2086
    end_pids TERM $rest
  fi
  rm -f "$DIR/pipewire-0" "$DIR/pipewire-0.lock" "$S/capture.path" "$S/bus"
  rm -rf "$DIR/dbus-1"
}

# --- graph queries ---------------------------------------------------------------

# Prints the values of KEY for objects of TYPE, e.g. `props Node node.name`.
props() {
  pwx pw-cli ls "$1" 2>/dev/null | sed -n "s/^[[:space:]]*$2 = \"\(.*\)\"\$/\1/p"
}

server_up() { pwx pw-cli info 0 >/dev/null 2>&1; }
sink_up() { props Node node.name | grep -qx "$SINK"; }
wp_up() { props Client application.name | grep -qx WirePlumber; }
default_sink_set() {
  pwx pw-metadata -n default 2>/dev/null | grep -q "key:'default.audio.sink' value:'{\"name\":\"$SINK\"}'"
}

# Deadlines for polling loops, in microseconds of EPOCHREALTIME.
deadline() { DEADLINE=$(( ${EPOCHREALTIME/[.,]/} + $(awk -v t="$1" 'BEGIN { printf "%d", t * 1e6 }') )); }
in_time() { (( ${EPOCHREALTIME/[.,]/} < DEADLINE )); }

last_log_line() { grep -v '^\s*$' "$S/$1.log" 2>/dev/null | tail -n 1 || true; }

# --- starting --------------------------------------------------------------------

write_config() {
  mkdir -p "$S/home" "$S/state" "$S/data" "$S/cache" "$S/config/pipewire/pipewire.conf.d" \
           "$S/config/wireplumber/main.lua.d" "$S/config/wireplumber/bluetooth.lua.d"
  # The rate of a graph that no one forces: a desktop's 48000 unless asked otherwise.
  cat >"$S/config/pipewire/pipewire.conf.d/60-zulo-rate.conf" <<EOF
context.properties = {
    default.clock.rate = $DEFAULT_RATE
    default.clock.allowed-rates = [ $DEFAULT_RATE ]
}
EOF
  # Keep wireplumber away from real sound cards, cameras and BlueZ: it would grab
  # them from the user's own session, and tests need only the null sink.
  cat >"$S/config/wireplumber/main.lua.d/60-zulo-headless.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  echo 'bluez_monitor.enabled = false' >"$S/config/wireplumber/bluetooth.lua.d/60-zulo-headless.lua"
  # The stock session bus config listens in /tmp, where a killed bus leaves its socket,
  # and can activate desktop services; this bus lives in DIR and activates nothing.
  cat >"$S/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$S/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

start_pipewire() {
  rm -f "$DIR/pipewire-0" "$DIR/pipewire-0.lock"
  setsid "${SENV[@]}" PIPEWIRE_DEBUG="$PW_LOG" pipewire </dev/null >>"$S/pipewire.log" 2>&1 &
  echo $! >"$S/pipewire.pid"
  local p=$!
  deadline 5
  while in_time; do
    alive "$p" || fail "pipewire did not start: $(last_log_line pipewire) (log: $S/pipewire.log)"
    [[ -S $DIR/pipewire-0 ]] && server_up && return 0
    sleep 0.02
  done
  fail "pipewire did not start within 5 s (log: $S/pipewire.log)"
}

start_wireplumber() {
  # WirePlumber quits without a session bus; this bus is private to the session.
  rm -f "$S/bus"
  setsid "${SENV[@]}" dbus-run-session --config-file="$S/dbus.conf" -- wireplumber </dev/null >>"$S/wireplumber.log" 2>&1 &
  echo $! >"$S/wireplumber.pid"
  local p=$!
  deadline 5
  while in_time; do
    alive "$p" || fail "wireplumber quit: $(last_log_line wireplumber) (log: $S/wireplumber.log)"
    wp_up && return 0
    sleep 0.02
  done
  fail "wireplumber did not connect within 5 s (log: $S/wireplumber.log)"
}

create_sink() {
  # No rate of its own: the sink runs whatever rate the graph runs, also after a switch,
  # so nothing resamples on the way into it.
  pwx pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$SINK
      node.description=\"Zuloton test sink\" media.class=Audio/Sink
      audio.position=[FL FR] object.linger=true }" >/dev/null 2>&1 \
    || fail "could not create the null sink (pw-cli create-node failed)"
  set_graph "$RATE" "$QUANTUM"
}

# A second null sink, for clients that name their target; returns once it exists.
cmd_add_sink() {
  set_dir "${1:-}"; session_env
  local name=${2:-}
  [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || bad_args "add-sink DIR NAME (letters, digits, . _ -)"
  server_up || fail "no server in $DIR (run start first)"
  pwx pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$name
      node.description=\"Zuloton second test sink\" media.class=Audio/Sink
      audio.position=[FL FR] object.linger=true }" >/dev/null 2>&1 \
    || fail "could not create the sink $name (pw-cli create-node failed)"
  deadline 5
  while in_time; do
    props Node node.name | grep -qx "$name" && return 0
    sleep 0.02
  done
  fail "the sink $name never appeared"
}

# Forces the graph's rate and quantum; 0 leaves either to negotiation. Takes effect at
# once, also while streams play.
set_graph() {
  [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]] || fail "set-graph: RATE and QUANTUM must be numbers (0: negotiated)"
  pwx pw-metadata -n settings 0 clock.force-rate "$1" >/dev/null \
    || fail "could not set clock.force-rate"
  pwx pw-metadata -n settings 0 clock.force-quantum "$2" >/dev/null \
    || fail "could not set clock.force-quantum"
}

cmd_set_graph() {
  [[ $# -eq 3 || $# -eq 4 ]] || bad_args "set-graph DIR RATE QUANTUM [DEFAULT_RATE]"
  set_dir "$1"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  if [[ $# -eq 4 ]]; then
    [[ $4 =~ ^[1-9][0-9]*$ ]] || fail "set-graph: DEFAULT_RATE must be a positive number"
    pwx pw-metadata -n settings 0 clock.allowed-rates "[ $4 ]" >/dev/null \
      && pwx pw-metadata -n settings 0 clock.rate "$4" >/dev/null \
      || fail "could not set clock.rate"
  fi
  set_graph "$2" "$3"
}

start_daemons() {
  start_pipewire
  start_wireplumber
  create_sink
  wait_sink 5
}

cmd_start() {
  set_dir "${1:-}"
  command -v pipewire >/dev/null || fail "pipewire is not installed (apt-get install pipewire)"
  command -v wireplumber >/dev/null || fail "wireplumber is not installed (apt-get install wireplumber)"
  command -v dbus-run-session >/dev/null || fail "dbus-run-session is not installed (apt-get install dbus)"
  command -v pw-cli >/dev/null || fail "pw-cli is not installed (apt-get install pipewire-bin)"
  session_env
  if [[ -d $DIR && $(stat -c %u "$DIR") != "$(id -u)" ]]; then
    fail "$DIR is not owned by $(id -un)"
  fi
  if [[ -d $S ]]; then
    # Left over from a run that was killed: end whatever of it still runs.
    if alive "$(pid_of pipewire)" || alive "$(pid_of wireplumber)" || [[ -n $(marked_pids) ]]; then
      echo "$ME: ending a previous session still running in $DIR" >&2
    fi
    stop_all
  fi
  mkdir -p "$DIR" 2>/dev/null || fail "cannot create $DIR"
  chmod 700 "$DIR"
  mkdir -p "$S"
  : >"$S/pipewire.log"; : >"$S/wireplumber.log"
  write_config
  CLEANUP_ON_FAIL=1
  start_daemons
  CLEANUP_ON_FAIL=""
}

# --- waiting ---------------------------------------------------------------------

wait_sink() {
  local timeout=${1:-10} what
  deadline "$timeout"
  while :; do
    if ! server_up; then what="pipewire is not running"
    elif ! sink_up; then what="the sink $SINK never appeared"
    elif ! wp_up; then what="the session manager (wireplumber) is not up"
    elif ! default_sink_set; then what="wireplumber did not make $SINK the default sink"
    else return 0
    fi
    in_time || break
    sleep 0.02
  done
  fail "wait-sink timed out after ${timeout}s: $what"
}

cmd_wait_sink() {
  set_dir "${1:-}"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  wait_sink "${2:-10}"
}

# --- capture ---------------------------------------------------------------------

wav_size_ok() {  # the RIFF size field must match the file, as a closed file has it
  local f=$1 riff size
  size=$(stat -c %s "$f" 2>/dev/null) || return 1
  (( size >= 44 )) || return 1
  riff=$(od -An -tu4 -j4 -N4 "$f" | tr -d ' ')
  [[ $riff == $((size - 8)) ]]
}

cmd_capture_start() {
  set_dir "${1:-}"; session_env
  local out=${2:-} rate=${3:-$CAPTURE_RATE} sink=${4:-$SINK} format=${5:-s16}
  [[ -n $out ]] || bad_args "capture-start DIR OUT.wav [RATE] [SINK] [FORMAT]"
  [[ $rate =~ ^[1-9][0-9]*$ ]] || fail "capture-start: RATE must be a positive number"
  [[ $format == s16 || $format == f32 ]] || fail "capture-start: FORMAT must be s16 or f32"
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  ! alive "$(pid_of capture)" || fail "a capture is already running in $DIR"
  out=$(realpath -m -- "$out")
  rm -f "$out"
  setsid "${SENV[@]}" pw-record -P '{ stream.capture.sink=true node.name=zulo-capture }' \
    --target "$sink" --format "$format" --rate "$rate" --channels 2 "$out" \
    </dev/null >"$S/capture.log" 2>&1 &
  echo $! >"$S/capture.pid"
  echo "$out" >"$S/capture.path"
  local p=$!
  # Return only once audio flows, so nothing played after this is missed.
  deadline 5
  while in_time; do
    alive "$p" || fail "pw-record quit: $(last_log_line capture) (log: $S/capture.log)"
    (( $(stat -c %s "$out" 2>/dev/null || echo 0) > 44 )) && return 0
    sleep 0.02
  done
  stop_named capture KILL
  fail "capture did not start within 5 s (log: $S/capture.log)"
}

cmd_capture_stop() {
  set_dir "${1:-}"; session_env
  local p out
  p=$(pid_of capture)
  out=$(cat "$S/capture.path" 2>/dev/null || true)
  [[ -n $p ]] || fail "no capture is running in $DIR"
  if alive "$p"; then
    kill -INT "$p" 2>/dev/null || true
    deadline 5
    while in_time && alive "$p"; do sleep 0.02; done
  fi
  if alive "$p"; then
    stop_named capture KILL
    fail "pw-record did not stop on SIGINT; killed it, $out is likely truncated"
  fi
  rm -f "$S/capture.pid" "$S/capture.path"
  wav_size_ok "$out" || fail "capture $out has an invalid WAV header (log: $S/capture.log)"
}

cmd_capture() {
  [[ $# -eq 3 ]] || bad_args "capture DIR OUT.wav SECONDS"
  cmd_capture_start "$1" "$2"
  sleep "$3"
  cmd_capture_stop "$1"
}

# --- stopping and faults ---------------------------------------------------------

cmd_stop() {
  set_dir "${1:-}"; session_env
  stop_all
}

cmd_kill_server() {
  set_dir "${1:-}"; session_env
  local p
  p=$(pid_of pipewire)
  alive "$p" || fail "pipewire is not running in $DIR"
  kill -KILL "$p"
  deadline 5
  while in_time; do alive "$p" || return 0; sleep 0.02; done
  fail "pipewire $p survived SIGKILL"
}

cmd_restart_server() {
  set_dir "${1:-}"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  stop_named wireplumber TERM
  stop_named pipewire TERM
  CLEANUP_ON_FAIL=1
  start_daemons
  CLEANUP_ON_FAIL=""
}

cmd_stop_session_manager() {
  set_dir "${1:-}"; session_env
  stop_named wireplumber TERM
}

# A server that comes back before its session manager: nothing links streams yet.
cmd_restart_server_alone() {
  set_dir "${1:-}"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  stop_named wireplumber TERM
  stop_named pipewire TERM
  CLEANUP_ON_FAIL=1
  start_pipewire
  create_sink
  CLEANUP_ON_FAIL=""
}

cmd_start_session_manager() {
  set_dir "${1:-}"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  ! alive "$(pid_of wireplumber)" || fail "wireplumber is already running in $DIR"
  CLEANUP_ON_FAIL=1
  start_wireplumber
  wait_sink 5
  CLEANUP_ON_FAIL=""
}

# --- nodes -----------------------------------------------------------------------

cmd_destroy_node() {
  set_dir "${1:-}"; session_env
  [[ ${2:-} =~ ^[0-9]+$ ]] || bad_args "destroy-node DIR ID"
  pwx pw-cli destroy "$2" >/dev/null 2>&1 || fail "could not destroy node $2"
}

# The id of the node named $1 (nothing when there is none).
node_id_of() {
  pwx pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    $1 == "id" { id = $2; sub(",", "", id) }
    index($0, name) { print id }'
}

cmd_remove_sink() {
  set_dir "${1:-}"; session_env
  local id
  id=$(node_id_of "$SINK")
  [[ -n $id ]] || fail "remove-sink: there is no $SINK"
  pwx pw-cli destroy "$id" >/dev/null 2>&1 || fail "could not destroy the sink $SINK"
  deadline 5
  while sink_up; do in_time || fail "the sink $SINK stayed after its destroy"; sleep 0.02; done
  # Until wireplumber has seen it go: a stream made before that is linked to nothing and left waiting.
  while default_sink_set; do in_time || fail "wireplumber kept $SINK as the default sink"; sleep 0.02; done
}

cmd_create_sink() {
  set_dir "${1:-}"; session_env
  [[ -d $S ]] || fail "no session in $DIR (run start first)"
  ! sink_up || fail "create-sink: $SINK exists already"
  create_sink
  wait_sink 5
}

# --- misc ------------------------------------------------------------------------

cmd_env() {
  set_dir "${1:-}"
  cat <<EOF
export XDG_RUNTIME_DIR='$DIR'
export PIPEWIRE_RUNTIME_DIR='$DIR'
export PIPEWIRE_REMOTE='pipewire-0'
export DBUS_SESSION_BUS_ADDRESS='unix:path=$S/no-bus'
unset PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME PIPEWIRE_PROPS PIPEWIRE_NODE PIPEWIRE_LATENCY PIPEWIRE_QUANTUM PIPEWIRE_RATE
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_COOKIE PULSE_CLIENTCONFIG PULSE_PROP
EOF
}

cmd_run() {
  local dir=${1:-}
  shift || true
  [[ ${1:-} == -- ]] && shift
  [[ -n $dir && $# -gt 0 ]] || bad_args "run DIR -- CMD..."
  trap 'stop_all' EXIT
  cmd_start "$dir"
  # In the background so that a signal to us is handled now, not when CMD ends.
  ( eval "$(cmd_env "$dir")"; exec "$@" ) <&0 &
  CHILD=$!
  trap 'kill -INT "$CHILD" 2>/dev/null; exit 130' INT
  trap 'kill -TERM "$CHILD" 2>/dev/null; exit 143' TERM
  local rc=0
  wait "$CHILD" || rc=$?
  exit "$rc"
}

# PipeWire 0.3.65 has no xrun counter outside pw-top's curses screen, so this counts
# the daemon's late-client reports (pw.node info lines, see PW_LOG). PipeWire
# rate-limits them to about one per few seconds: a lower bound, not a count.
cmd_xruns() {
  set_dir "${1:-}"
  [[ -f $S/pipewire.log ]] || fail "no session in $DIR (run start first)"
  grep -cE 'client too slow!|XRun!' "$S/pipewire.log" || true
}

cmd_force_quantum() {
  set_dir "${1:-}"; session_env
  [[ ${2:-} =~ ^[0-9]+$ ]] || bad_args "force-quantum DIR FRAMES"
  pwx pw-metadata -n settings 0 clock.force-quantum "$2" >/dev/null \
    || fail "could not set clock.force-quantum"
}

# The reference client: what a plain PipeWire player makes of the same graph.
cmd_play() {
  set_dir "${1:-}"; session_env
  local file=${2:-} latency=${3:-0}
  [[ -f $file ]] || bad_args "play DIR FILE [LATENCY_FRAMES]"
  [[ $latency =~ ^[0-9]+$ ]] || bad_args "play DIR FILE [LATENCY_FRAMES]"
  local args=(--target "$SINK")
  (( latency > 0 )) && args+=(--latency "$latency")
  # pw-play was seen to stay, its stream running, minutes after its file's
  # end (waiting for a drain that never came): a play gets the file's length
  # and 10 s more, then it is ended. What it played is in the capture, which
  # is what the caller checks.
  local limit=$(( $(wav_seconds "$file") + 10 )) status=0
  timeout "$limit" "${SENV[@]}" pw-play "${args[@]}" "$file" </dev/null >"$S/play.log" 2>&1 || status=$?
  if (( status == 124 )); then
    echo "pw-session: pw-play had not ended ${limit} s after the start of its file; ended" >>"$S/play.log"
  elif (( status != 0 )); then
    fail "pw-play failed: $(last_log_line play) (log: $S/play.log)"
  fi
}

# A WAV file's length in whole seconds, rounded up, from its header (the
# canonical 44-byte one that tests/support/wav.cpp writes).
wav_seconds() {
  local rate channels bits size
  rate=$(od -An -tu4 -j24 -N4 "$1" | tr -d ' ')
  channels=$(od -An -tu2 -j22 -N2 "$1" | tr -d ' ')
  bits=$(od -An -tu2 -j34 -N2 "$1" | tr -d ' ')
  size=$(stat -c %s "$1")
  local bytes_per_s=$(( rate * channels * bits / 8 ))
  (( bytes_per_s > 0 )) || { echo 60; return; }
  echo $(( (size + bytes_per_s - 1) / bytes_per_s ))
}

CMD=${1:-}
shift || true
case $CMD in
  start) cmd_start "$@" ;;
  wait-sink) cmd_wait_sink "$@" ;;
  env) cmd_env "$@" ;;
  capture) cmd_capture "$@" ;;
  capture-start) cmd_capture_start "$@" ;;
  capture-stop) cmd_capture_stop "$@" ;;
  add-sink) cmd_add_sink "$@" ;;
  set-graph) cmd_set_graph "$@" ;;
  stop) cmd_stop "$@" ;;
  run) cmd_run "$@" ;;
  kill-server) cmd_kill_server "$@" ;;
  restart-server) cmd_restart_server "$@" ;;
  stop-session-manager) cmd_stop_session_manager "$@" ;;
  restart-server-alone) cmd_restart_server_alone "$@" ;;
  start-session-manager) cmd_start_session_manager "$@" ;;
  destroy-node) cmd_destroy_node "$@" ;;
  remove-sink) cmd_remove_sink "$@" ;;
  create-sink) cmd_create_sink "$@" ;;
  xruns) cmd_xruns "$@" ;;
  force-quantum) cmd_force_quantum "$@" ;;
  play) cmd_play "$@" ;;
  *) usage ;;
esac
