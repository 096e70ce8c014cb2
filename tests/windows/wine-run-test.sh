#!/usr/bin/env bash
# The Wine runner of the Windows tests (tests/support/wine-run.sh) says why a program could not
# run instead of ending with Wine's bare status 53:
#   a prefix set up on a disk too small for Wine's libraries   refused, naming the free space
#   a program whose library the prefix lacks                  Wine's error kept, tried twice
# The first case runs in a mount namespace of its own, on a tmpfs of 64 MiB.
#
#   wine-run-test.sh PROGRAM.exe     a program of the Windows build that loads msvcrt.dll
set -euo pipefail
runner=$(cd "$(dirname "$0")/../support" && pwd)/wine-run.sh
program=$1
work=$(mktemp -d /tmp/tolvex-wine-run.XXXXXX)
trap 'WINEPREFIX=$work/wine /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expectIn() { # what, text
  grep -qF -- "$1" <<<"$2" || fail "expected \"$1\" in: $2"
}

# A full disk: wineboot ends with status 53 and a part of the prefix.
as_root=""
[ "$(id -u)" -eq 0 ] || as_root="-r"
status=0
err=$(unshare $as_root -m -- sh -c 'mount -t tmpfs -o size=64m tmpfs "$1" &&
  WINEPREFIX="$1/wine" "$2" "$3" --gtest_list_tests' small "$work" "$runner" "$program" \
  2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] || fail "a prefix on a full disk: status $status, expected 2; said: $err"
expectIn "wineboot could not set up a Wine prefix in $work/wine.new (status 53; free space on its disk: 0)" "$err"
expectIn "trying once more" "$err"

# A prefix that lacks msvcrt.dll: the program never starts, and Wine's error names the library.
export WINEPREFIX=$work/wine
"$runner" "$program" --gtest_list_tests >/dev/null || fail "a whole prefix: $program did not run"
mv "$WINEPREFIX/drive_c/windows/system32/msvcrt.dll" "$work/msvcrt.dll"
status=0
err=$("$runner" "$program" --gtest_list_tests 2>&1 >/dev/null) || status=$?
[ "$status" = 53 ] || fail "a missing library: status $status, expected 53; said: $err"
expectIn "Library msvcrt.dll (which is needed by" "$err"
expectIn "wine-run: Wine could not start $program: a library was not found" "$err"
[ "$(grep -c 'import_dll Library msvcrt.dll' <<<"$err")" -ge 2 ] || fail "not tried twice: $err"
mv "$work/msvcrt.dll" "$WINEPREFIX/drive_c/windows/system32/msvcrt.dll"
"$runner" "$program" --gtest_list_tests >/dev/null || fail "the mended prefix: $program did not run"
echo PASS
