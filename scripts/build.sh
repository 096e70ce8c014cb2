#!/usr/bin/env bash
# Configures (first time only, as RelWithDebInfo unless told otherwise) and builds one build tree.
# Usage: scripts/build.sh [DIR [--target T...] [-- cmake options...]]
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
if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$dir" "${targets[@]}"
