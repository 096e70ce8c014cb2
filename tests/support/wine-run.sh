#!/bin/sh
# Runs a Windows program under Wine: the test runner of the Windows build (its
# CMAKE_CROSSCOMPILING_EMULATOR). 64-bit Wine without its debug chatter, and without the
# Mono and Gecko installers a fresh prefix would otherwise offer.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# The Wine prefix is $WINEPREFIX when set, else "wine" in the build tree that holds the program
# (found by walking up to CMakeCache.txt). A new prefix is set up once, under a lock, so that
# tests started together do not race to create it.
set -eu
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine-run: $wine missing (apt-get install wine64)" >&2; exit 2; }
if [ -z "${WINEPREFIX:-}" ]; then
  d=$(cd "$(dirname "$1")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ "$d" != / ] || { echo "wine-run: $1 is not in a build tree; set WINEPREFIX" >&2; exit 2; }
  WINEPREFIX=$d/wine
fi
export WINEPREFIX WINELOADER=$wine
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      /usr/lib/wine/wineserver -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# The prefix's server and session (its services), unless they run already, started here without
# the test's standard streams: started on demand by the test they would hold its output open
# after it ends. The server stays 10 s after its last program, for the next test.
/usr/lib/wine/wineserver -p10 </dev/null >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
exec "$wine" "$@"
