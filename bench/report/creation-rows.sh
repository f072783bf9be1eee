#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The table of bench_creation from its CSV on standard input: per profile,
# the median time of building and freeing a client's buffers.
#   bench_creation --benchmark_format=csv ... | bash bench/report/creation-rows.sh
set -euo pipefail
echo "| Profile | zulopw_init_buffer + zulopw_destroy_buffer, median µs | ring made resident |"
echo "|---|---:|---|"
awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/^init_buffer\//, "", name); sub(/_median$/, "", name)
    t = $3; unit = $5; gsub(/"/, "", unit)
    if (unit == "ns") t /= 1000; else if (unit == "ms") t *= 1000
    resident = (name == "twin_cursor" || name == "audio_format") ? "yes" : "no (mapped as it is used)"
    printf "| %s | %.1f | %s |\n", name, t, resident
  }'
