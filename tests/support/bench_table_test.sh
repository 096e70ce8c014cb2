#!/bin/sh
# scripts/lib/bench-table.sh on benchmark output as the benchmarks write it: figure lines among
# other lines, a figure without a goal, a ratio without a unit, a line that only looks like a
# figure, and a benchmark that left no output.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tab=$(printf '\t')
{
  echo "one speaker, loopback: tolvex 1.179 s, adb script 4.471 s (median of 3)"
  echo "[figure]${tab}first install, cache empty${tab}1.588${tab}s${tab}-${tab}-"
  echo "[figure]${tab}one speaker, loopback: adb script / tolvex${tab}3.79${tab}${tab}>= 1${tab}yes"
  echo "[figure]${tab}20 speakers at once: peak memory${tab}35.8${tab}MiB${tab}< 64${tab}yes"
  echo "[figure] not a figure line 1 2"
  echo "[figure]${tab}p99${tab}7.20${tab}ms${tab}<= 5${tab}no"
} >"$work/install.log"
echo "nothing here" >"$work/sweep.log"

"$root/scripts/lib/bench-table.sh" install="$work/install.log" sweep="$work/sweep.log" \
  startup="$work/missing.log" >"$work/got"
cat >"$work/want" <<'TABLE'
| benchmark | figure | value | goal | met |
|---|---|---|---|---|
| install | first install, cache empty | 1.588 s | - | - |
| install | one speaker, loopback: adb script / tolvex | 3.79 | >= 1 | yes |
| install | 20 speakers at once: peak memory | 35.8 MiB | < 64 MiB | yes |
| install | p99 | 7.20 ms | <= 5 ms | no |
| sweep | no figures | - | - | - |
| startup | no figures | - | - | - |
TABLE
diff -u "$work/want" "$work/got"
