#!/usr/bin/env bash
# Configures (first time only, as RelWithDebInfo unless told otherwise) and builds one build tree.
# Usage: scripts/build.sh [DIR [--target T...] [-- cmake options...]]
#
# A DIR named build-win is the Windows build (CMake preset "windows"): tolvex.exe and the tests
# that run under Wine, cross-compiled with MinGW-w64 against the libraries of
# scripts/windows-deps.sh, which it runs first (at no cost once they are built).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
targets=()
while [ $# -gt 0 ] && [ "$1" = "--target" ]; do
  targets+=(--target "$2")
  shift 2
done
[ "${1:-}" = "--" ] && shift
if [ "$(basename "$dir")" = build-win ]; then
  deps=$(scripts/windows-deps.sh --quiet)
  # Libraries of other versions: find everything anew.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "TOLVEX_WINDOWS_DEPS:PATH=$deps" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
    TOLVEX_WINDOWS_DEPS=$deps cmake --preset windows -B "$dir" "$@" >/dev/null
  fi
elif [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$dir" "${targets[@]}"
