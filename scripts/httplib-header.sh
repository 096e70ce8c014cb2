#!/usr/bin/env bash
# Provides cpp-httplib's full single header, taken from Debian's cpp-httplib source package (the
# binary package ships a split header and a shared library whose compiled-in settings cannot be
# changed). The program compiles the HTTP server and client from it with its own settings, on
# every platform. Prints the folder that holds httplib.h.
#
# The header is kept in a cache folder outside the checkout, one folder per source version: the
# newest version the archive can serve whole is used, and once it is cached nothing is fetched.
# Beside include/ the folder holds source.txt, the record of the fetched source (version, suite,
# the .dsc's SHA-256), and notices/, its licence files, for the bills of materials.
#
# Environment: TOLVEX_DEPS_CACHE (default ~/.cache/tolvex-deps).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/debian-source.sh"

cache=${TOLVEX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvex-deps}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

command -v dpkg-source >/dev/null || {
  echo "httplib-header: dpkg-source is missing (Debian package dpkg-dev)" >&2
  exit 1
}
debianSourceInit "$cache"
versions=$(debianSourceVersions cpp-httplib) || true
if [ -z "$versions" ]; then
  echo "httplib-header: the archive offers no source of cpp-httplib" >&2
  exit 1
fi
for v in $versions; do
  dir=$cache/cpp-httplib/$v
  if [ -f "$dir/include/httplib.h" ] && [ -f "$dir/source.txt" ]; then
    echo "$dir/include"
    exit 0
  fi
  if src=$(debianSourceFetch cpp-httplib "$v" "$dir/src") && [ -f "$src/httplib.h" ]; then
    debianSourceNotices "$src" "$dir/notices"
    debianSourceRecord cpp-httplib "$v" "$dir/src" >"$dir/source.txt.part"
    mkdir -p "$dir/include"
    cp "$src/httplib.h" "$dir/include/httplib.h.part"
    mv "$dir/include/httplib.h.part" "$dir/include/httplib.h"
    mv "$dir/source.txt.part" "$dir/source.txt"
    rm -rf "$dir/src"
    echo "httplib-header: cpp-httplib $v" >&2
    echo "$dir/include"
    exit 0
  fi
  # A header that builds already use stays where it is.
  rm -rf "$dir/src" "$dir/source.txt.part"
  [ -f "$dir/include/httplib.h" ] || rm -rf "$dir"
  echo "httplib-header: cpp-httplib $v is not available as a whole, trying an older version" >&2
done
echo "httplib-header: no version of cpp-httplib could be fetched" >&2
exit 1
