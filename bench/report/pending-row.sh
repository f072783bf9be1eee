#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One Markdown row from bench_pending's lines on standard input: the pending
# audio after the first second and at the end, its growth per second, the
# warning lines, the silence played for want of audio and the CPU time.
#   bench_pending ... | bash bench/report/pending-row.sh "CELLS BEFORE THE FIGURES"
set -euo pipefail
awk -v lead="$1" '
  /^t=/ {
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    if (!first) { first = 1; p1 = v["pending_ms"]; t1 = v["t"] }
    pn = v["pending_ms"]; tn = v["t"]
  }
  END {
    if (!first) { print "| " lead " | no report | | | | | | |"; exit }
    growth = tn > t1 ? (pn - p1) / (tn - t1) : 0
    printf "| %s | %.1f | %.1f | %+.1f | %s | %s | %s | %s |\n", lead, p1, pn, growth,
           v["underrun_lines"], v["extreme_lines"], v["silence"], v["cpu_ms_per_s"]
  }'
