#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the report's plot from bench_e2e's TSV rows: CPU per second of audio
# and the hand-off latency of each client, one bar per condition.
#   bash bench/report/plot.sh E2E.tsv WORKDIR OUT.png
set -euo pipefail
tsv=$1 work=$2 png=$3

# Clients as rows, conditions as columns, in the order they ran; "NaN" where a
# client did not run in a condition or has no latency (pw-cat, audio_format).
pivot() {  # pivot FIELD... : one column per condition and field
  awk -F'\t' -v fields="$*" '
    BEGIN { nf = split(fields, f, " ") }
    !($1 in cseen) { cseen[$1] = 1; conds[++nc] = $1 }
    !($2 in kseen) { kseen[$2] = 1; clients[++nk] = $2 }
    # a client run more than once in a condition: the mean of its runs
    { n[$2, $1]++; for (i = 1; i <= nf; i++) { if ($(f[i]) == "NaN") nan[$2, $1, i] = 1; sum[$2, $1, i] += $(f[i]) } }
    END {
      printf "client"
      for (c = 1; c <= nc; c++) for (i = 1; i <= nf; i++) printf "\t\"%s\"", conds[c]
      printf "\n"
      for (k = 1; k <= nk; k++) {
        printf "%s", clients[k]
        for (c = 1; c <= nc; c++) for (i = 1; i <= nf; i++) {
          kc = clients[k] SUBSEP conds[c]
          x = (!(kc in n) || (kc SUBSEP i) in nan) ? "NaN" : sum[clients[k], conds[c], i] / n[kc]; printf "\t%s", x
        }
        printf "\n"
      }
    }' "$tsv"
}
pivot 3 >"$work/cpu.dat"
pivot 5 5 6 >"$work/latency.dat"
conditions=$(cut -f1 "$tsv" | awk '!s[$0]++' | wc -l)

gnuplot <<GP
set terminal pngcairo size 1400,1100 font "DejaVu Sans,10" noenhanced
set output "$png"
set datafile separator "\t"
set datafile missing "NaN"
set multiplot layout 2,1
set style data histogram
set style fill solid 0.85 border -1
set key outside right top
set xtics rotate by -25 nomirror
set grid ytics
set style histogram clustered gap 1
set logscale y
set ylabel "ms of CPU per s of audio (log scale)"
set title "Client CPU time (user + system, all threads) per second of audio"
plot for [i=2:$conditions+1] "$work/cpu.dat" using i:xtic(1) title columnheader(i)
set style histogram errorbars gap 1 lw 1
set ylabel "µs (log scale)"
set title "Hand-off latency, release to arrival at the sink: bar = median, whisker = 99th percentile"
plot for [i=0:$conditions-1] "$work/latency.dat" using 2+3*i:3+3*i:4+3*i:xtic(1) title columnheader(2+3*i)
unset multiplot
GP
