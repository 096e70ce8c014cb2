#!/usr/bin/env bash
# The table of benchmark figures in Markdown: one row per figure line (tests/support/figure.h)
# in each benchmark's output, benchmarks in the order given.
#
#   scripts/lib/bench-table.sh NAME=FILE...
#
# FILE is the benchmark's standard output. A benchmark whose output holds no figure line (or
# that left no file) gets one row saying so.
set -euo pipefail
echo "| benchmark | figure | value | goal | met |"
echo "|---|---|---|---|---|"
for arg in "$@"; do
  name=${arg%%=*}
  file=${arg#*=}
  [ -f "$file" ] || file=/dev/null
  awk -F'\t' -v bench="$name" '
    function withUnit(v, u) { return u == "" ? v : v " " u }
    $1 == "[figure]" && NF == 6 {
      goal = $5 == "-" ? "-" : withUnit($5, $4)
      printf "| %s | %s | %s | %s | %s |\n", bench, $2, withUnit($3, $4), goal, $6
      n++
    }
    END { if (!n) printf "| %s | no figures | - | - | - |\n", bench }
  ' "$file"
done
