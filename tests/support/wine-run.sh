#!/bin/sh
# Runs a Windows program under Wine: the test runner of the Windows build (its
# CMAKE_CROSSCOMPILING_EMULATOR). 64-bit Wine without its debug chatter, and without the
# Mono and Gecko installers a fresh prefix would otherwise offer.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#   wine-run.sh --start-server PATH     the prefix's server, kept until --stop-server
#   wine-run.sh --stop-server PATH
#
# The Wine prefix is $WINEPREFIX when set, else "wine" in the build tree that holds PROGRAM or
# PATH (found by walking up to CMakeCache.txt). A new prefix is set up once, under a lock, so
# that tests started together do not race to create it, beside its place and moved there only
# once it is whole: wineboot copies Wine's libraries into it (some 630 MB), and on a full disk
# it leaves some missing or cut short, after which every program fails to start.
#
# Wine's own errors about loading a program's libraries are kept: without them a program that
# cannot start ends with status 53 (STATUS_DLL_NOT_FOUND) and not a word. Such a program never
# ran, and it is tried once more.
#
# ctest runs the Windows suites between --start-server and --stop-server (a test fixture): one
# server for the whole run. A server started on demand ends a few seconds after its last
# program, and under a stream of short test programs it sometimes ended while one still ran,
# whose threads then waited for it forever.
set -eu
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "wine-run: $wine missing (apt-get install wine64)" >&2; exit 2; }
mode=run
case "$1" in
  --start-server | --stop-server) mode=${1#--}; shift ;;
esac
if [ -z "${WINEPREFIX:-}" ]; then
  d=$(cd "$(dirname "$1")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ "$d" != / ] || { echo "wine-run: $1 is not in a build tree; set WINEPREFIX" >&2; exit 2; }
  WINEPREFIX=$d/wine
fi
export WINEPREFIX WINELOADER=$wine
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Ends the prefix's server, if one runs, and waits until it has gone.
endServer() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}
if [ "$mode" = stop-server ]; then
  [ -f "$WINEPREFIX/system.reg" ] && endServer
  exit 0
fi
freeSpace() { df -h --output=avail "$1" 2>/dev/null | tail -n 1 | tr -d ' '; }
# Names the libraries of Wine that the prefix $1 lacks or holds cut short; prints nothing when it
# is whole. The libraries every program of ours loads must be there.
missingLibraries() {
  lib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
  sys=$1/drive_c/windows/system32
  for f in ntdll.dll kernelbase.dll kernel32.dll msvcrt.dll advapi32.dll user32.dll ws2_32.dll \
    bcrypt.dll crypt32.dll iphlpapi.dll cmd.exe; do
    [ -s "$sys/$f" ] || echo "$f"
  done
  [ -d "$lib" ] || return 0
  (cd "$lib" && stat -c '%n %s' -- *) >"$1.lib-sizes"
  (cd "$sys" && stat -c '%n %s' -- *) >"$1.sys-sizes" 2>/dev/null || true
  awk 'NR == FNR { size[$1] = $2; next } ($1 in size) && size[$1] != $2 { print $1 }' \
    "$1.lib-sizes" "$1.sys-sizes"
  rm -f "$1.lib-sizes" "$1.sys-sizes"
}
# Sets up a new prefix at $WINEPREFIX.new and, once it is whole, moves it to $WINEPREFIX. Says on
# stderr what is wrong when it is not.
makePrefix() {
  new=$WINEPREFIX.new
  rm -rf "$new"
  status=0
  WINEPREFIX=$new "$wine" wineboot --init >/dev/null 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    echo "wine-run: wineboot could not set up a Wine prefix in $new (status $status; free space on its disk: $(freeSpace "$(dirname "$new")"))" >&2
    return 1
  fi
  WINEPREFIX=$new "$wineserver" -w
  missing=$(missingLibraries "$new" | sort -u | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "wine-run: the new Wine prefix $new lacks or has cut short: $missing(free space on its disk: $(freeSpace "$(dirname "$new")"))" >&2
    return 1
  fi
  mv "$new" "$WINEPREFIX"
}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      makePrefix || { echo "wine-run: trying once more" >&2 && makePrefix; } ||
        { rm -rf "$WINEPREFIX.new" && exit 2; }
    fi
  ) 9>"$WINEPREFIX.lock"
fi
if [ "$mode" = start-server ]; then
  # A server left running (one started on demand, say) gives way to one that stays.
  endServer
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
  exit 0
fi
# The prefix's server and session (its services), unless they run already, started here without
# the test's standard streams: started on demand by the test they would hold its output open
# after it ends. Such a server stays 10 s after its last program, for the next test.
# A start that fails is said on stderr, so that a test failing here does not fail without a word,
# and tried once more.
"$wineserver" -p10 </dev/null >/dev/null 2>&1 || true
status=0
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || status=$?
if [ "$status" != 0 ]; then
  echo "wine-run: starting Wine's session for $1 failed (status $status); trying again" >&2
  sleep 1
  status=0
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" = 0 ] ||
    echo "wine-run: starting Wine's session failed again (status $status); running $1 all the same" >&2
fi
status=0
"$wine" "$@" || status=$?
if [ "$status" = 53 ]; then
  echo "wine-run: Wine could not start $1: a library was not found (free space on the prefix's disk: $(freeSpace "$WINEPREFIX")); trying once more" >&2
  sleep 1
  status=0
  "$wine" "$@" || status=$?
fi
exit "$status"
