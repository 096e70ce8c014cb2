#!/usr/bin/env bash
# The whole test run, on a fresh Debian 12 machine as on a developer's: installs what it needs,
# builds the program twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test with ctest. Network tests create their own network namespaces (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
(cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

scripts/build.sh build-asan -- -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=address,undefined
# The page tests check the page, not the C++ code: they run once, in the plain build.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE browser
