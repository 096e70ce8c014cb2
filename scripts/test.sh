#!/usr/bin/env bash
# The whole test run, on a fresh Debian 12 machine as on a developer's: installs what it needs,
# builds the program four times (plain; for Windows with MinGW-w64; with AddressSanitizer +
# UndefinedBehaviorSanitizer; with ThreadSanitizer) and runs every test with ctest (which also
# replays the fuzz corpora), then builds the fuzz targets with clang and fuzzes each one
# briefly, which is also the build that checks the lock annotations with clang's thread-safety
# analysis. The benchmarks are compiled (plain and Release), not run. Network tests create their
# own network namespaces (needs root).
#
# The Windows leg: the libraries of the Windows build (scripts/windows-deps.sh, cached outside
# the checkout) are built while the plain build's tests run; then build-win/tolvex.exe and the
# tests that need no POSIX fixture are built and run under Wine, together with the smoke test of
# the program against the plain build's simulated speaker and release server. Wine and the
# program run in a network namespace with only loopback.
#
# The release: scripts/release.sh builds the zip from nothing and prints the versions of the
# libraries inside the exe; under Wine it is unpacked into a folder whose path has blanks and
# Vietnamese letters, checked against its SHA256SUMS and bill of materials, and the smoke test
# runs on the unpacked exe; then a second build from a clean clone must give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
(cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
scripts/build.sh build

# The benchmarks are compiled here, not run (scripts/bench.sh runs them), so that one that stops
# building fails the run: in the plain tree, and in the Release tree of scripts/bench.sh, where
# GCC's -O3 inlining reports warnings that -O2 does not. On two cores about 45 s and, from
# nothing, 2.5 minutes.
scripts/build.sh build --target benchmarks
scripts/build.sh build-bench --target benchmarks -- -DCMAKE_BUILD_TYPE=Release

# Mostly compiling, while the tests below mostly wait: it yields to them.
nice -n 10 scripts/windows-deps.sh --quiet >/dev/null &
windeps=$!
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
wait "$windeps"

scripts/build.sh build-win
tests/support/in-netns.sh ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 600

scripts/release.sh --allow-dirty
zip=dist/tolvex-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)-windows-x64.zip
tests/support/in-netns.sh tests/windows/release-check.sh "$zip" build-win/tests/fake_browser.exe build
# With nothing uncommitted the zip above is the first build; otherwise both are made from HEAD.
scripts/repro-check.sh "$zip"

# The sanitizer builds carry line tables only (-g1): a report's stack needs no more, and full
# debug information costs a third of their compile time.
scripts/build.sh build-asan -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTOLVEX_SANITIZE=address,undefined
# The page tests check the page, not the C++ code: they run once, in the plain build.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE browser

# Data races and lock-order inversions. Optimized (-O1 -g1), as ThreadSanitizer advises: it
# slows every memory access several times over, and -O0 would add its own cost on top, while
# -O1 keeps the reports' stacks and lines and compiles in half the time of -O2 -g. A report
# ends its process (halt_on_error) and so fails its test, the program's own processes included.
# The suppressions cover code that is not ours, each with its reason (tests/support/tsan.supp).
# The page tests are left out as above.
tsan="detect_deadlocks=1:second_deadlock_stack=1:halt_on_error=1"
tsan+=":suppressions=$PWD/tests/support/tsan.supp"
scripts/build.sh build-tsan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTOLVEX_SANITIZE=thread
TSAN_OPTIONS=$tsan ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 \
  -LE browser

# A short fuzzing run of every target on top of the corpus replay above; longer runs by hand
# (fuzz/README.md). Its build is clang's, and so also the thread-safety leg: it compiles every
# library of src/ with -Wthread-safety -Werror, so that a field a lock guards (base/mutex.h) read
# or written without it anywhere fails the run here. (ctest's "thread_safety" above shows the
# analysis refusing such a read of the registry.)
scripts/fuzz.sh 20
