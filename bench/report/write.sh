#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the benchmark report from the run's fragments and the fixed texts
# beside this script.
#   bash bench/report/write.sh WORKDIR OUT.md PLOT.png SECONDS STARTED LOAD MINUTES
set -euo pipefail
work=$1 out=$2 plot=$3 seconds=$4 started=$5 load=$6 minutes=$7
here=$(dirname "$0")

lscpu_field() { lscpu | sed -n "s/^$1:[[:space:]]*//p" | head -n 1; }
cpu="$(lscpu_field 'Model name'), $(lscpu_field 'CPU(s)') CPUs, $(lscpu_field 'Thread(s) per core') thread(s) per core"
hypervisor=$(lscpu_field 'Hypervisor vendor')
[[ -n $hypervisor ]] && cpu="$cpu, virtual machine ($hypervisor)"
memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
pipewire=$(pipewire --version | sed -n 's/^Linked with libpipewire //p')
sdl=$(sdl2-config --version 2>/dev/null || echo unknown)
compiler=$(c++ --version | head -n 1)

# The report in place before this run: it goes on below, as older runs.
older=""
# (less its title and the heading and words this script puts above older runs).
[[ -f $out ]] && older=$(sed -e '1{/^# Benchmarks$/d}' -e '/^## Older runs$/,/^the figures above supersede them\.$/d' "$out")

{
  echo "# Benchmarks"
  echo
  echo "Written by \`bash scripts/bench.sh\` on $started ($seconds s of audio per client; the run took about"
  echo "$minutes minutes). The same command reproduces this file and its plot; \`--seconds 5\` gives a quicker,"
  echo "noisier run. Nothing here is a test: no figure fails anything. Every figure down to \"Older runs\" is"
  echo "from this one run."
  echo
  echo "## Summary"
  echo
  echo "Every way to write audio beside pw-cat and SDL2, one client at a time on one private session per"
  echo "graph. CPU: user + system of the whole process per second of audio, then that of PipeWire's realtime"
  echo "thread (which runs the process callbacks) and of the host's own threads; silence: frames of silence"
  echo "inserted at the sink (section 2). \"pw_stream + host thread\" is a hand-written PipeWire client of"
  echo "the library's shape without the library (\`bench/e2e/host_ring.cpp\`): its realtime callback takes each"
  echo "cycle's frames from an \`spa_ringbuffer\` and wakes a host thread that tops the ring up, as the"
  echo "notif_callback host does. pw-cat's process callback runs on its main loop, which PipeWire's data"
  echo "thread wakes each cycle: all three make two wake-ups a cycle."
  echo "notif_callback, signal_spice, twin_cursor, pw-cat and the hand-written client ran three times each, in"
  echo "turn, on the four graphs; their rows are the means of the three."
  echo
  cat "$work/summary.md"
  if [[ -f $work/summary-fixed.md ]]; then
    echo
    echo "On 48 kHz graphs with a quantum forced by another program:"
    echo
    cat "$work/summary-fixed.md"
  fi
  echo
  echo "![CPU per second of audio and hand-off latency, per client and condition]($plot)"
  echo
  echo "## Machine"
  echo
  echo "- CPU: $cpu"
  echo "- Kernel: $(uname -srm); memory $memory"
  echo "- Load average (1, 5, 15 min) before the run: $load"
  echo "- PipeWire $pipewire, SDL $sdl, $compiler, build type RelWithDebInfo"
  echo "- CPUs of the run: $(taskset -pc $$ | sed 's/.*: //')"
  echo
  [[ -f $here/findings.md ]] && { cat "$here/findings.md"; echo; }
  cat "$here/block-cost.md"
  cat "$work/micro.md"
  echo
  if [[ -f $work/creation.md ]]; then
    cat "$here/creation.md"
    cat "$work/creation.md"
    echo
  fi
  cat "$here/end-to-end.md"
  cat "$work/e2e.md"
  if [[ -f $work/compare.md ]]; then
    echo
    echo "### Before and after"
    echo
    echo "The same benchmark with the library before this run's changes, run beside this one"
    echo "(\`bench/report/compare.sh\`): each figure as before → after."
    echo
    cat "$work/compare.md"
  fi
  if [[ -f $work/groups.md ]]; then
    echo
    echo "### Many clients on one graph"
    echo
    echo "1, 4, 16 and 32 processes of each case at once on a 48 kHz negotiated graph (notif_spice's host"
    echo "spins by design, a core each, and is left out)."
    cat "$work/groups.md"
  fi
  if [[ -f $work/desktop.md ]]; then
    echo
    cat "$here/desktop-graph.md"
    cat "$work/desktop.md"
  fi
  if [[ -n $older ]]; then
    echo
    echo "## Older runs"
    echo
    echo "Everything below comes from earlier runs of an older library and benchmark, kept for comparison;"
    echo "the figures above supersede them."
    echo
    echo "$older"
  fi
} >"$out.new"
mv "$out.new" "$out"
