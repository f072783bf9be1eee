#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two runs of bench_e2e side by side (a library before and after a change):
# for each condition and client of the later run, CPU in all, × pw-cat of
# the same run, the realtime thread's and the host's threads' CPU, and the
# silence inserted at the sink, each as before → after.
#   bash bench/report/compare.sh BEFORE.tsv AFTER.tsv >WORK/compare.md
# (write.sh puts WORK/compare.md into the report when it is there)
set -euo pipefail
awk -F'\t' '
  function cell(x, f) { return (x == "" || x == "NaN") ? "–" : sprintf(f, x) }
  function pair(a, b, f) { return cell(a, f) " → " cell(b, f) }
  FNR == 1 { run++ }
  run == 1 { for (i = 3; i <= NF; i++) b[$1, $2, i] = $i; next }
  { for (i = 3; i <= NF; i++) a[$1, $2, i] = $i; rows[++n] = $1 SUBSEP $2; cond[n] = $1; name[n] = $2 }
  END {
    print "| Condition | Client | CPU ms/s | × pw-cat | realtime thread ms/s | host threads ms/s | silence frames |"
    print "|---|---|---:|---:|---:|---:|---:|"
    for (k = 1; k <= n; k++) {
      c = cond[k]; m = name[k]
      rb = b[c, "pw-cat", 3]; ra = a[c, "pw-cat", 3]
      xb = (rb > 0 && b[c, m, 3] != "") ? b[c, m, 3] / rb : "NaN"
      xa = (ra > 0) ? a[c, m, 3] / ra : "NaN"
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", c, m, pair(b[c, m, 3], a[c, m, 3], "%.1f"), pair(xb, xa, "%.2f"),
             pair(b[c, m, 10], a[c, m, 10], "%.1f"), pair(b[c, m, 12], a[c, m, 12], "%.1f"),
             pair(b[c, m, 8], a[c, m, 8], "%d")
    }
  }' "$1" "$2"
