#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each one for SECONDS,
# one after the other, at low priority (nice 10), one process each unless FUZZ_JOBS is set.
# Each run starts from the target's seed corpus (fuzz/corpus/<target>/) and from what earlier
# runs found (build-fuzz/corpus/<target>/, where new inputs go), with its dictionary
# (fuzz/dict/) when it has one. An input that crashes, leaks, or runs over 60 seconds (a
# generous limit: the machine's cores are shared and the runs are niced) is kept in
# build-fuzz/findings/<target>/ with the run's whole output; the other targets still run and the
# script then ends with an error. The full output of each run is in build-fuzz/logs/<target>.log.
# Each target's line gives its wall seconds and the CPU seconds its fuzzer used.
#
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]     (default: 60 seconds, every target)
#   FUZZ_JOBS=N   run N fuzzing processes per target (-fork=N); the machine's cores are shared
#   FUZZ_CXX=...  the clang++ to build with (default clang++-19)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(adb_handshake adb_stream speaker_info setup_script manifest support_reply local_request)

configure=()
[ -f build-fuzz/CMakeCache.txt ] ||
  configure=(-- -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-19}" -DTOLVEX_FUZZ=ON)
scripts/build.sh build-fuzz "${configure[@]}"

dictionary() {
  case "$1" in
    adb_*) echo fuzz/dict/adb.dict ;;
    *) [ -f "fuzz/dict/$1.dict" ] && echo "fuzz/dict/$1.dict" ;;
  esac
}

# Stack traces with file names and lines.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

mkdir -p build-fuzz/logs
failed=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  args=(-max_total_time="$seconds" -timeout=60 -print_final_stats=1
        -artifact_prefix="build-fuzz/findings/$t/")
  dict=$(dictionary "$t" || true)
  [ -n "$dict" ] && args+=(-dict="$dict")
  [ -n "${FUZZ_JOBS:-}" ] && args+=(-fork="$FUZZ_JOBS" -ignore_crashes=0)
  log="build-fuzz/logs/$t.log"
  start=$(date +%s)
  touch "build-fuzz/logs/$t.start"
  status=0
  # The CPU seconds the fuzzer used (user and system), which on shared cores say more than the
  # wall time.
  TIMEFORMAT='%U %S'
  { time nice -n 10 "build-fuzz/${t}_fuzzer" "${args[@]}" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?; } 2>"build-fuzz/logs/$t.cpu"
  cpu=$(awk '{printf "%d", $1 + $2}' "build-fuzz/logs/$t.cpu")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "build-fuzz/corpus/$t" "fuzz/corpus/$t" -type f | wc -l)
  findings=$(find "build-fuzz/findings/$t" -type f -newer "build-fuzz/logs/$t.start" | wc -l)
  echo "$t: $(($(date +%s) - start)) s, CPU $cpu s, ${runs:-?} executions, corpus $corpus inputs," \
    "findings $findings, exit $status"
  if ((status != 0)); then
    # The run's whole output stays beside its finding: the next run of the target overwrites
    # the log.
    cp "$log" "build-fuzz/findings/$t/run-$(date +%Y%m%d-%H%M%S).log"
    grep -E '^(==[0-9]+== ?ERROR|SUMMARY|.*check failed|terminate called|artifact_prefix|Test unit written)' \
      "$log" >&2 || true
    failed=1
  fi
done
exit "$failed"
