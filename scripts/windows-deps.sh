#!/usr/bin/env bash
# Builds the libraries of the Windows executable with Debian's MinGW-w64 cross compiler, from
# Debian's own source packages, into a cache folder outside the checkout, and prints the folder
# to give CMake as TOLVEX_WINDOWS_DEPS. Safe to run again: a folder is keyed by the versions of
# the sources, the compiler and this script, and a complete one is used as it is.
#
#   scripts/windows-deps.sh [--quiet]     progress goes to stderr; --quiet keeps it in a log
#
# What is built, and only what the program uses:
#   OpenSSL   libcrypto alone (RSA, SHA-256/SHA-1, PEM, Base64, BN, RAND), no tests, no docs
#   libcurl   HTTP and HTTPS on Schannel, the Windows TLS stack and trust store
#   utf8proc, fmt, GoogleTest (Debian ships its source in /usr/src/googletest)
#   nlohmann-json (headers) and cpp-httplib's full single header (scripts/httplib-header.sh)
#
# Source packages come through apt-get source, which checks them against the archive's signed
# indexes as any apt download. The deb-src entries are derived from the deb entries the machine
# already has for its own Debian release; they live in a private apt configuration in the cache,
# so the system's apt setup is left as it is.
#
# Beside the prefix, the folder records what went into it, for the bill of materials of a release
# (scripts/release.sh): versions.txt, a line per source ("NAME VERSION", and for a fetched source
# package the suite whose signed index lists it and the SHA-256 of its .dsc), and notices/NAME/,
# each source's licence files (Debian's copyright file and the upstream licence texts).
#
# The libraries are built reproducibly: no folder of the build in their code (-ffile-prefix-map)
# and OpenSSL's build date its source's own (its Debian changelog's), so that the
# same versions give the same tolvex.exe on any machine.
#
# Environment: TOLVEX_WINDOWS_CACHE (default ~/.cache/tolvex-windows-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
quiet=0
[ "${1:-}" = "--quiet" ] && quiet=1

cache=${TOLVEX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvex-windows-deps}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)

exec 4>&2
say() { echo "windows-deps: $*" >&4; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Build tools, Wine for the tests, and the two Debian packages whose files are used as they are.
tools=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev cmake ninja-build perl make
  wine wine64 googletest nlohmann-json3-dev)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

# cpp-httplib's full single header, from the one script that provides it to every build.
httplib_include=$("$repo/scripts/httplib-header.sh")
httplib_version=$(basename "$(dirname "$httplib_include")")

# The source packages, through the apt configuration of scripts/lib/debian-source.sh.
. "$repo/scripts/lib/debian-source.sh"
debianSourceInit "$cache"

sources=(openssl curl utf8proc fmtlib)

# The versions of source package $1 offered by the archive, newest first.
versionsOf() { debianSourceVersions "$1" || true; }

haveLists() {
  local p
  for p in "${sources[@]}"; do [ -n "$(versionsOf "$p")" ] || return 1; done
}
if ! haveLists; then
  say "reading the source package indexes"
  apt-get "${debian_source_apt[@]}" update -qq >&2
  haveLists || { say "the archive offers no source of: ${sources[*]}"; exit 1; }
fi

# The cache key: every version on offer (the one built is the newest that has a .dsc), the two
# Debian packages used as installed, the compiler (its Debian packages' versions) and this script.
keyText=$(
  for p in "${sources[@]}"; do echo "$p $(versionsOf "$p" | tr '\n' ' ')"; done
  echo "cpp-httplib $httplib_version"
  dpkg-query -W -f='${Package} ${Version}\n' googletest nlohmann-json3-dev
  $cxx --version | head -1
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev
  sha256sum <"$repo/scripts/windows-deps.sh"
)
key=$(printf '%s\n' "$keyText" | sha256sum | cut -c1-16)
dir=$cache/$key
prefix=$dir/prefix
if [ -f "$dir/done" ]; then
  echo "$prefix"
  exit 0
fi

log=$dir/build.log
rm -rf "$dir"
mkdir -p "$dir/src" "$prefix/include" "$prefix/lib"
printf '%s\n' "$keyText" >"$dir/key.txt"
if ((quiet)); then
  say "building into $dir (log: $log)"
  exec 2>"$log"
fi
start=$(date +%s)
trap 'say "failed; see $log"' ERR

# Fetches and unpacks the newest version of source package $1 that the archive can serve whole
# (the newest index entry may name a .dsc that is not there yet); prints its folder.
fetch() {
  local p=$1 v src
  for v in $(versionsOf "$p"); do
    if src=$(debianSourceFetch "$p" "$v" "$dir/src/$p"); then
      debianSourceRecord "$p" "$v" "$dir/src/$p" >>"$dir/versions.txt"
      debianSourceNotices "$src" "$dir/notices/$p"
      echo "$src"
      return 0
    fi
    say "$p $v: not available as a whole, trying an older version"
  done
  say "$p: no version could be fetched"
  return 1
}

openssl_src=$(fetch openssl)
curl_src=$(fetch curl)
utf8proc_src=$(fetch utf8proc)
fmt_src=$(fetch fmtlib)

# No folder of this build in the libraries' code (__FILE__, debug information): paths start at
# the key's folder, the same on every machine.
prefixMap=-ffile-prefix-map=$dir/=
cmakeBuild() { # source folder, build folder, cmake options...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_SYSTEM_PROCESSOR=x86_64 -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_FIND_ROOT_PATH="/usr/$host;$prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="$prefixMap" -DCMAKE_CXX_FLAGS="$prefixMap" "$@" >&2
  cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" >&2
}

# OpenSSL: libcrypto only. Algorithms, protocols and subsystems the program never calls are
# left out; no configuration file is read unless asked for (the program never asks), and no
# engine or provider module is loaded from disk. The built-in folders name a place only
# administrators can write to, never a path that an ordinary user could create on the current
# drive (as a POSIX-style default would be).
say "openssl: libcrypto"
(
  cd "$openssl_src"
  # Its build information carries a date: the source's own, from its Debian changelog.
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
  perl Configure mingw64 --prefix="$prefix" --openssldir="$prefix/ssl" no-shared no-module no-engine no-dso no-autoload-config \
    no-tests no-legacy no-deprecated no-ui-console no-sock no-ssl no-tls no-dtls \
    no-srtp no-psk no-srp no-ct no-ocsp no-ts no-cms no-cmp no-rfc3779 no-comp no-async \
    no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-des no-dh no-dsa no-ec \
    no-idea no-md4 no-mdc2 no-ocb no-poly1305 no-rc2 no-rc4 no-rmd160 no-scrypt no-seed \
    no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool "$prefixMap" \
    CC="$cc" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres" >&2
  winDir="C:/Program Files/Common Files/SSL"
  make -j "$jobs" build_generated >&2
  make -j "$jobs" "OPENSSLDIR=$winDir" "ENGINESDIR=$winDir/engines-3" \
    "MODULESDIR=$winDir/ossl-modules" libcrypto.a >&2
  mkdir -p "$prefix/include/openssl"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
)

# libcurl: HTTP and HTTPS over Schannel; nothing of the other protocols, no compression, no
# IDN, no connection to another TLS stack. Certificates are checked against the Windows store
# (or a PEM bundle the program names).
say "curl: libcurl on Schannel"
cmakeBuild "$curl_src" "$dir/build/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
  -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON

say "utf8proc"
cmakeBuild "$utf8proc_src" "$dir/build/utf8proc" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF

say "fmt"
cmakeBuild "$fmt_src" "$dir/build/fmt" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

say "googletest"
cmakeBuild /usr/src/googletest "$dir/build/googletest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

say "nlohmann-json, cpp-httplib: headers"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
cp "$httplib_include/httplib.h" "$prefix/include/"
cat "$httplib_include/../source.txt" >>"$dir/versions.txt"
cp -r "$httplib_include/../notices" "$dir/notices/cpp-httplib"
# nlohmann-json's headers are the installed Debian package's: its copyright file is Debian's
# copyright file of that source.
mkdir -p "$dir/notices/nlohmann-json3-dev"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$dir/notices/nlohmann-json3-dev/"

# CMake packages for the two libraries that bring none of their own (the names the project
# looks for).
mkdir -p "$prefix/lib/cmake/httplib" "$prefix/lib/cmake/utf8proc"
cat >"$prefix/lib/cmake/httplib/httplibConfig.cmake" <<'EOF'
# cpp-httplib, the full single header, without TLS support (the program serves plain HTTP on
# loopback).
if(NOT TARGET httplib::httplib)
  get_filename_component(_httplib_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(httplib::httplib INTERFACE IMPORTED)
  set_target_properties(httplib::httplib PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_httplib_prefix}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
endif()
EOF
cat >"$prefix/lib/cmake/utf8proc/utf8procConfig.cmake" <<'EOF'
# utf8proc as a static library.
if(NOT TARGET utf8proc)
  get_filename_component(_utf8proc_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(utf8proc STATIC IMPORTED)
  set_target_properties(utf8proc PROPERTIES
    IMPORTED_LOCATION "${_utf8proc_prefix}/lib/libutf8proc.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_utf8proc_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "UTF8PROC_STATIC")
endif()
EOF

dpkg-query -W -f='${Package} ${Version}\n' googletest nlohmann-json3-dev >>"$dir/versions.txt"
rm -rf "$dir/src" "$dir/build"
touch "$dir/done"
say "built in $(($(date +%s) - start)) s: $(cut -d' ' -f1,2 "$dir/versions.txt" | paste -sd, - | sed 's/,/, /g')"
echo "$prefix"
