#!/usr/bin/env bash
# The Windows release of this commit: dist/tolvex-VERSION-windows-x64.zip, and its SHA-256 beside
# it (tolvex-VERSION-windows-x64.zip.sha256). The zip holds
#   tolvex.exe     built from nothing in build-release (CMake preset "windows")
#   README.txt     for the person who runs it, in Vietnamese and English (scripts/release/)
#   licenses/      the licence texts and notices of every library inside tolvex.exe, a folder per
#                  library named NAME-VERSION, taken from the library's Debian source package
#                  (its copyright file and the upstream licence files)
#   bom.cdx.json   the bill of materials (CycloneDX 1.5): every library with its exact source
#                  version and where it came from, the tools that built it, the exe's SHA-256
#   SHA256SUMS     the SHA-256 of every other file, as sha256sum writes them
#
# Which libraries are inside is read from the build, not from a list: every archive and object
# the linker took (build-release/tolvex.map) and every header the compiler read (ninja's deps)
# must belong to one of the libraries below, or no zip is made.
#
# The same commit and library versions give the same bytes: no link time and no folder of the
# build machine in the exe (cmake/mingw-w64.cmake, CMakeLists.txt), the commit's time as
# SOURCE_DATE_EPOCH, and the zip's files in a fixed order with that time and fixed permissions.
# scripts/repro-check.sh builds twice and compares.
#
#   scripts/release.sh [--allow-dirty] [--out DIR] [-- cmake options...]
#
# Changes not committed make a zip that is not the commit's: refused, unless --allow-dirty, which
# says so in the bill of materials.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
allowDirty=0 out=dist
while [ $# -gt 0 ]; do
  case $1 in
    --allow-dirty) allowDirty=1 ;;
    --out) out=$2; shift ;;
    --) shift; break ;;
    *) echo "usage: scripts/release.sh [--allow-dirty] [--out DIR] [-- cmake options...]" >&2; exit 2 ;;
  esac
  shift
done
say() { echo "release: $*" >&2; }
fail() { say "$*"; exit 1; }

# zip makes the archive, jq the bill of materials.
missing=()
for p in zip jq; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
export LC_ALL=C TZ=UTC
unset ZIPOPT
commit=$(git rev-parse HEAD)
dirty=false
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  ((allowDirty)) || fail "the working tree has changes that are not committed (--allow-dirty to make the zip anyway)"
  dirty=true
fi
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

deps=$(scripts/windows-deps.sh --quiet)
depsDir=$(dirname "$deps")
build=$root/build-release
rm -rf "$build"
TOLVEX_WINDOWS_DEPS=$deps cmake --preset windows -B "$build" "$@" >/dev/null
cmake --build "$build" --target tolvex
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tolvex-$version-windows-x64
distro=$(. /etc/os-release && echo "$ID-$VERSION_ID")

# --- What is inside the exe -------------------------------------------------------------------

# Every file the build put into the exe: the archives the linker took members from, the objects
# it loaded, and the headers the compiler read.
inputs() {
  awk '/^Archive member included/ { a = 1; next }
       /^(Discarded input|Memory Configuration|Allocating common)/ { a = 0 }
       a && /^[^ ]/ { sub(/\(.*/, ""); print }
       /^LOAD / && $2 !~ /\.a$/ { print $2 }' "$build/tolvex.map"
  ninja -C "$build" -t deps | sed -n 's/^    //p'
}
# "KEY PATH" for each file: KEY is a row of the table below, "own" for the program's own files,
# or "?" for a file of no known library. Files of Debian packages come as dpkg -S lines.
classify() {
  local line pkg f
  while read -r line; do
    case $line in
      "$deps"/lib/libcrypto.a | "$deps"/include/openssl/*) echo "openssl $line" ;;
      "$deps"/lib/libcurl.a | "$deps"/include/curl/*) echo "curl $line" ;;
      "$deps"/lib/libfmt.a | "$deps"/include/fmt/*) echo "fmt $line" ;;
      "$deps"/lib/libutf8proc.a | "$deps"/include/utf8proc.h) echo "utf8proc $line" ;;
      "$deps"/include/nlohmann/*) echo "nlohmann-json $line" ;;
      "$deps"/include/httplib.h) echo "cpp-httplib $line" ;;
      "$root"/*) echo "own $line" ;;
      *:\ /*)
        pkg=${line%%: *} f=${line#*: }
        case $pkg in
          mingw-w64-x86-64-dev | mingw-w64-common)
            case ${f##*/} in
              libpthread.a | libwinpthread.a | pthread*.h | sched.h | semaphore.h) echo "winpthreads $f" ;;
              *) echo "mingw-w64-runtime $f" ;;
            esac ;;
          gcc-mingw-w64-x86-64-posix | g++-mingw-w64-x86-64-posix) echo "gcc-runtime $f" ;;
          *) echo "? $f ($pkg)" ;;
        esac ;;
      *) echo "? $line" ;;
    esac
  done
}
inputs >"$build/inputs.txt"
grep -q '\.a$' "$build/inputs.txt" || fail "the linker's map names no archive"
mapfile -t files < <(cd "$build" && xargs -d '\n' realpath -ms <inputs.txt | sort -u)
mapfile -t system < <(printf '%s\n' "${files[@]}" | grep '^/usr/')
dpkg -S "${system[@]}" >"$build/packages.txt" 2>"$build/packages.err" || true
[ ! -s "$build/packages.err" ] || fail "files of the exe that no Debian package holds: $(cat "$build/packages.err")"
{
  printf '%s\n' "${files[@]}" | grep -v '^/usr/'
  cat "$build/packages.txt"
} | classify | sort -u >"$build/inside.txt"
if grep -q '^? ' "$build/inside.txt"; then
  fail "files of the exe that belong to no library with notices: $(sed -n 's/^? //p' "$build/inside.txt" | paste -sd' ' -)"
fi
# What of library KEY is inside: its archives and objects, else its headers.
partsOf() {
  awk -v k="$1" '$1 == k && $2 ~ /\.(a|o|obj|res)$/ { n = split($2, p, "/"); print p[n] }' \
    "$build/inside.txt" | sort -u | paste -sd' ' - | grep . || echo headers
}

# --- The libraries ----------------------------------------------------------------------------

# KEY | name | origin: "source P" (a source package that scripts/windows-deps.sh fetched),
# "prefix P" (a Debian package whose files it copied into its prefix) or "installed P" (a Debian
# package of the toolchain, linked from where it is) | licences (CycloneDX) | notices of an
# installed package, beside its copyright file.
table='openssl|OpenSSL|source openssl|[{"expression":"Apache-2.0"}]|
curl|curl (libcurl)|source curl|[{"expression":"curl"}]|
fmt|{fmt}|source fmtlib|[{"expression":"MIT"}]|
utf8proc|utf8proc|source utf8proc|[{"license":{"id":"MIT"}},{"license":{"name":"Unicode data licence, in LICENSE.md"}}]|
nlohmann-json|JSON for Modern C++ (nlohmann/json)|prefix nlohmann-json3-dev|[{"expression":"MIT"}]|
cpp-httplib|cpp-httplib|source cpp-httplib|[{"expression":"MIT"}]|
mingw-w64-runtime|MinGW-w64 runtime (CRT, import libraries)|installed mingw-w64-x86-64-dev|[{"license":{"id":"ZPL-2.1"}},{"license":{"name":"public domain and further notices, in copyright.txt"}}]|
winpthreads|winpthreads (MinGW-w64)|installed mingw-w64-x86-64-dev|[{"license":{"id":"MIT"}},{"license":{"id":"BSD-3-Clause"}}]|
gcc-runtime|GCC runtime libraries (libstdc++, libgcc)|installed g++-mingw-w64-x86-64-posix|[{"expression":"GPL-3.0-or-later WITH GCC-exception-3.1"}]|/usr/share/common-licenses/GPL-3'

# Version of Debian package $1 from the deps folder's record ("NAME VERSION key=value...").
recorded() { awk -v p="$1" '$1 == p' "$depsDir/versions.txt"; }
# A purl's name or version: percent-encoded where a purl needs it.
purlPart() { sed 's/%/%25/g; s/+/%2B/g; s/:/%3A/g' <<<"$1"; }

stage=$build/zip
mkdir -p "$stage/licenses"
: >"$build/components.json"
: >"$build/summary.txt"
while IFS='|' read -r key title origin licences extra; do
  grep -q "^$key " "$build/inside.txt" || continue
  kind=${origin%% *} pkg=${origin#* }
  if [ "$kind" = installed ]; then
    ver=$(dpkg-query -W -f='${Version}' "$pkg")
    noticeFiles=("/usr/share/doc/$pkg/copyright" ${extra:+"$extra"})
  else
    rec=$(recorded "$pkg")
    [ -n "$rec" ] || fail "$depsDir/versions.txt has no record of $pkg"
    ver=$(cut -d' ' -f2 <<<"$rec")
    noticeFiles=("$depsDir/notices/$pkg"/*)
  fi
  if [ "$kind" = source ]; then
    suite=$(tr ' ' '\n' <<<"$rec" | sed -n 's/^suite=//p')
    dsc=$(tr ' ' '\n' <<<"$rec" | sed -n 's/^dsc=//p')
    [ -n "$dsc" ] || fail "no .dsc SHA-256 recorded for $pkg"
    purl="pkg:deb/debian/$(purlPart "$pkg")@$(purlPart "$ver")?arch=source&distro=$distro"
    props=("debian:origin=source package fetched with apt-get source, checked against the signed index of $suite"
      "debian:dsc-sha256=$dsc")
    where="source $pkg $ver ($suite)"
  else
    src=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$pkg")
    purl="pkg:deb/debian/$(purlPart "$pkg")@$(purlPart "$ver")?arch=$(dpkg-query -W -f='${Architecture}' "$pkg")&distro=$distro"
    props=("debian:origin=Debian package installed on the build machine, of source package $src")
    where="package $pkg $ver (source $src)"
  fi
  folder=licenses/$key-$ver
  mkdir -p "$stage/$folder"
  for f in "${noticeFiles[@]}"; do
    n=${f##*/}
    [[ $n == *.txt ]] || n=$n.txt
    cp "$f" "$stage/$folder/$n"
  done
  parts=$(partsOf "$key")
  props+=("tolvex:inside=$parts" "tolvex:notices=$folder")
  printf '%s\n' "${props[@]}" |
    jq -R 'index("=") as $i | {name: .[:$i], value: .[$i + 1:]}' |
    jq -s --arg key "$key" --arg name "$title" --arg version "$ver" --arg purl "$purl" \
      --argjson licenses "$licences" \
      '{type: "library", "bom-ref": $key, name: $name, version: $version, purl: $purl,
        licenses: $licenses, properties: .}' >>"$build/components.json"
  printf '  %-18s %-28s %s\n' "$key" "$ver" "$where; in the exe: $parts" >>"$build/summary.txt"
done <<<"$table"
# Every library found in the exe has its row.
for key in $(cut -d' ' -f1 "$build/inside.txt" | grep -vx own | sort -u); do
  grep -q "^$key|" <<<"$table" || fail "no licence row for $key"
done

# --- The zip ----------------------------------------------------------------------------------

cp "$build/tolvex.exe" "$stage/tolvex.exe"
# Notepad of every Windows version reads it: UTF-8 with its byte order mark, CR LF.
{ printf '\xef\xbb\xbf'; sed "s/@VERSION@/$version/g; s/\$/\r/" scripts/release/README.txt; } >"$stage/README.txt"

# The tools that built the exe: Debian package $1 as a CycloneDX component.
tool() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1")
  jq -n --arg name "$1" --arg version "$v" \
    --arg purl "pkg:deb/debian/$(purlPart "$1")@$(purlPart "$v")?arch=$(dpkg-query -W -f='${Architecture}' "$1")&distro=$distro" \
    '{type: "application", name: $name, version: $version, purl: $purl}'
}
for t in g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake ninja-build; do
  tool "$t"
done | jq -s . >"$build/tools.json"
jq -s --arg version "$version" --arg commit "$commit" --arg dirty "$dirty" \
  --arg time "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" \
  --arg exe "$(sha256sum "$stage/tolvex.exe" | cut -d' ' -f1)" \
  --slurpfile tools "$build/tools.json" \
  '{bomFormat: "CycloneDX", specVersion: "1.5", version: 1,
    metadata: {timestamp: $time, tools: {components: $tools[0]},
      component: {type: "application", "bom-ref": "tolvex", name: "tolvex", version: $version,
        description: "Sorvane Speaker Upgrade for Windows x64 (tolvex.exe)",
        hashes: [{alg: "SHA-256", content: $exe}],
        properties: [{name: "git:commit", value: $commit},
                     {name: "git:uncommitted-changes", value: $dirty}]}},
    components: .,
    dependencies: [{ref: "tolvex", dependsOn: [.[]."bom-ref"]}]}' \
  "$build/components.json" >"$stage/bom.cdx.json"

(cd "$stage" && find . -type f | sed 's#^\./##' | sort | xargs -d '\n' sha256sum) >"$build/SHA256SUMS"
mv "$build/SHA256SUMS" "$stage/SHA256SUMS"
# Fixed times (the commit's), permissions and order; no extra fields (owner, Unix times), no
# folder entries.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
find "$stage" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$out/$name.zip" "$out/$name.zip.part"
(cd "$stage" && find . -type f | sed 's#^\./##' | sort | zip -X -D -q -9 -@ "$out/$name.zip.part")
mv "$out/$name.zip.part" "$out/$name.zip"
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")

echo "release: $out/$name.zip ($commit$([ "$dirty" = true ] && echo ", with changes not committed"))"
echo "libraries inside tolvex.exe:"
cat "$build/summary.txt"
echo "sha256: $(cut -d' ' -f1 "$out/$name.zip.sha256")"
