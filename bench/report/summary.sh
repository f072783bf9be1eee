#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The report's opening table from bench_e2e's TSV rows: every client (each
# way to write audio, then the peers) on the conditions named, CPU in all and
# on the realtime thread and the host's threads, beside pw-cat's, latency and
# silence. A client that a run adds (a new row of bench_e2e) gets its row here.
# A client that ran more than once in a condition (the rounds of bench.sh)
# gets the mean of its runs, and pw-cat's mean is the reference.
#   bash bench/report/summary.sh E2E.tsv CONDITION...
set -euo pipefail
tsv=$1
shift
awk -F'\t' -v conds="$(printf '%s\n' "$@")" '
  BEGIN { nc = split(conds, c, "\n"); for (j = 1; j <= nc; j++) named[c[j]] = 1 }
  !($1 in named) { next }
  !($2 in kseen) { kseen[$2] = 1; clients[++nk] = $2 }
  # The per-thread figures (10 realtime, 12 host) from the runs whose realtime
  # thread was told apart (10 not NaN), every other figure from all runs.
  { n[$1, $2]++; for (i = 3; i <= NF; i++) { if (i == 10 || i == 12) continue; if ($i == "NaN") nan[$1, $2, i] = 1; sum[$1, $2, i] += $i } }
  $10 != "NaN" { nt[$1, $2]++; sum[$1, $2, 10] += $10; sum[$1, $2, 12] += $12 }
  function mean(cond, name, i) {
    if (i == 10 || i == 12) return ((cond, name) in nt) ? sum[cond, name, i] / nt[cond, name] : ""
    return ((cond, name) in n) && !((cond, name, i) in nan) ? sum[cond, name, i] / n[cond, name] : ""
  }
  function cell(x, f) { return (x == "" || x == "NaN") ? "–" : sprintf(f, x) }
  END {
    printf "| Client |"
    for (j = 1; j <= nc; j++) printf " %s: CPU ms/s (× pw-cat) | realtime / host threads ms/s | latency p50 / p99 µs | silence frames |", c[j]
    printf "\n|---|"
    for (j = 1; j <= nc; j++) printf "---:|---:|---:|---:|"
    printf "\n"
    for (k = 1; k <= nk; k++) {
      name = clients[k]
      printf "| %s |", name
      for (j = 1; j <= nc; j++) {
        cpu = mean(c[j], name, 3); ref = mean(c[j], "pw-cat", 3)
        if (cpu == "") { printf " – | – | – | – |"; continue }
        ratio = (ref != "" && ref > 0) ? sprintf(" (%.2f)", cpu / ref) : ""
        printf " %.1f%s | %s / %s | %s / %s | %s |", cpu, ratio, cell(mean(c[j], name, 10), "%.1f"),
               cell(mean(c[j], name, 12), "%.1f"), cell(mean(c[j], name, 5), "%.0f"), cell(mean(c[j], name, 6), "%.0f"),
               cell(mean(c[j], name, 8), "%.0f")
      }
      printf "\n"
    }
  }' "$tsv"
