#!/usr/bin/env bash
# Runs every benchmark once and prints one table of their figures, each with its goal and
# whether it is met; where a figure compares tolvex with a peer (adb, curl, sha256sum) both were
# measured in the same run.
#
#   scripts/bench.sh [--quick] [--only NAME[,NAME...]] [--dir DIR]
#
#   --quick   smaller files, fewer runs and speakers: a rough table in a few minutes
#   --only    just these benchmarks (in the table's order): push pack install sweep state
#             startup load
#   --dir     the build tree (default build-bench)
#
# It builds the benchmarks in a Release tree of their own, then runs each in a network namespace
# of its own (tests/support/in-netns.sh; the sweep and the load test build LANs of network
# namespaces and need root). Each benchmark's output goes to DIR/bench-logs/NAME.log (standard
# error to NAME.err); the table is made of the figure lines in it (tests/support/figure.h) and
# written to standard output and DIR/bench-table.md, with the load average while each ran. A
# benchmark adds a row by printing a figure line; nothing here changes.
#
# Exits non-zero when a benchmark fails or prints no figure. A goal that is missed is a "no" in
# the table, not a failure: on a shared machine that is a figure to look at, not a broken build.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(push pack install sweep state startup load)
declare -A target full quick
target[push]=adb_push_bench
full[push]="adb_push_bench --size-mib 64 --slow-size-mib 8 --runs 3"
quick[push]="adb_push_bench --size-mib 16 --slow-size-mib 4 --runs 1"
target[pack]=pack_bench
full[pack]="pack_bench 1024"
quick[pack]="pack_bench 128"
target[install]=install_bench
full[install]="install_bench --pack wifi --runs 3 --speakers 20 --link-delay-ms 3 --link-mbit 40"
quick[install]="install_bench --pack wifi --runs 1 --speakers 5 --link-delay-ms 3 --link-mbit 40"
target[sweep]=sweep_bench
full[sweep]="bench/sweep_bench --rounds 3"
quick[sweep]="bench/sweep_bench --rounds 1"
target[state]=state_bench
full[state]="bench/state_bench --speakers 1000 --requests 2000 --rounds 3"
quick[state]="bench/state_bench --speakers 1000 --requests 300 --rounds 1"
target[startup]=startup_bench
full[startup]="bench/startup_bench --runs 11"
quick[startup]="bench/startup_bench --runs 3"
target[load]=load_test
full[load]="tests/load_test"
quick[load]="tests/load_test"

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit "${1:-0}"
}

mode=full
only=""
dir=build-bench
while [ $# -gt 0 ]; do
  case $1 in
    --quick) mode=quick ;;
    --only) only=${2:?--only needs a list of benchmarks}; shift ;;
    --only=*) only=${1#--only=} ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --dir=*) dir=${1#--dir=} ;;
    -h | --help) usage ;;
    *) echo "bench.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
  shift
done

chosen=("${all[@]}")
if [ -n "$only" ]; then
  chosen=()
  for name in "${all[@]}"; do
    [[ ",$only," == *",$name,"* ]] && chosen+=("$name")
  done
  for name in ${only//,/ }; do
    [ -n "${target[$name]:-}" ] || { echo "bench.sh: no benchmark $name" >&2; exit 2; }
  done
  [ ${#chosen[@]} -gt 0 ] || { echo "bench.sh: --only names no benchmark" >&2; exit 2; }
fi

targets=()
for name in "${chosen[@]}"; do targets+=(--target "${target[$name]}"); done
scripts/build.sh "$dir" "${targets[@]}" -- -DCMAKE_BUILD_TYPE=Release
dir=$(cd "$dir" && pwd)
logs=$dir/bench-logs
mkdir -p "$logs"

load1() { cut -d' ' -f1 /proc/loadavg; }

# The 1-minute load average every 2 seconds, into $1, until killed.
sampleLoad() {
  while :; do
    load1 >>"$1"
    sleep 2
  done
}

# "lowest-highest" of the numbers in file $1.
span() { echo "$(sort -n "$1" | head -1)-$(sort -n "$1" | tail -1)"; }

started=$(date '+%Y-%m-%d %H:%M')
loadBefore=$(load1)
failed=0
runs=()
tables=()
for name in "${chosen[@]}"; do
  if [ "$mode" = quick ]; then cmdline=${quick[$name]}; else cmdline=${full[$name]}; fi
  read -r -a words <<<"$cmdline"
  exe=$dir/${words[0]}
  out=$logs/$name.log
  samples=$logs/$name.loadavg
  : >"$samples"
  echo "bench.sh: $name: ${words[*]}" >&2
  sampleLoad "$samples" &
  sampler=$!
  t0=$(date +%s)
  rc=0
  TOLVEX_BUILD_DIR=$dir tests/support/in-netns.sh "$exe" "${words[@]:1}" >"$out" \
    2>"$logs/$name.err" || rc=$?
  took=$(($(date +%s) - t0))
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  load1 >>"$samples"
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="exit $rc (bench-logs/$name.err)"
  elif ! grep -q '^\[figure\]' "$out"; then
    result="no figures"
    rc=1
  fi
  [ "$rc" -eq 0 ] || failed=1
  echo "bench.sh: $name: ${took} s, load $(span "$samples"), $result" >&2
  runs+=("| $name | \`${words[*]}\` | ${took} s | $(span "$samples") | $result |")
  tables+=("$name=$out")
done

{
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD 2>/dev/null || commit+=" with changes"
  echo "Benchmarks, $started, $mode run of $commit, Release tree $(basename "$dir"), $(nproc)" \
    "processors;"
  echo "load average (1 minute) $loadBefore at the start, $(load1) at the end."
  echo
  scripts/lib/bench-table.sh "${tables[@]}"
  echo
  echo "| benchmark | command | took | load average while it ran | result |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${runs[@]}"
} | tee "$dir/bench-table.md"
exit "$failed"
