#!/usr/bin/env bash
# The release zip as the person who runs it gets it: unpacked into a folder whose path has blanks
# and Vietnamese letters, every file checked against SHA256SUMS (and nothing left out of it), the
# bill of materials against the zip (each library of the exe with its version, origin, licences
# and a folder of notices; the exe's SHA-256), the README's form, and then the smoke test
# (wine-smoke.sh) run on the unpacked tolvex.exe.
#
#   release-check.sh ZIP FAKE_BROWSER_EXE NATIVE_BUILD_DIR
#
# Meant to run in a network namespace of its own (tests/support/in-netns.sh), as wine-smoke.sh.
set -euo pipefail
zip=$(realpath "$1") browser=$(realpath "$2") native=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# unzip unpacks it, jq reads the bill of materials.
missing=()
for p in unzip jq; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
fi

work=$(mktemp -d /tmp/tolvex-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "unpack $(basename "$zip")"
dir="$work/Bản phát hành thử/Tolvex cho cửa hàng"
mkdir -p "$dir"
unzip -q "$zip" -d "$dir"
echo "into $dir"
cd "$dir"

step "SHA256SUMS"
sha256sum --strict --quiet -c SHA256SUMS || fail "a file does not match SHA256SUMS"
diff <(find . -type f ! -name SHA256SUMS | sed 's#^\./##' | sort) <(sed 's/^[0-9a-f]*  //' SHA256SUMS) ||
  fail "SHA256SUMS does not list exactly the files of the zip"
echo "$(wc -l <SHA256SUMS) files match"

step "bill of materials"
bom=bom.cdx.json
[ "$(jq -r '.bomFormat + " " + .specVersion' "$bom")" = "CycloneDX 1.5" ] || fail "not CycloneDX 1.5"
[ "$(jq -r '.metadata.component.hashes[0].content' "$bom")" = "$(sha256sum tolvex.exe | cut -d' ' -f1)" ] ||
  fail "the bill of materials names another exe"
# The libraries that tolvex.exe links, as the build of the release found them.
want="cpp-httplib curl fmt gcc-runtime mingw-w64-runtime nlohmann-json openssl utf8proc winpthreads"
[ "$(jq -r '[.components[]."bom-ref"] | sort | join(" ")' "$bom")" = "$want" ] ||
  fail "components: $(jq -r '[.components[]."bom-ref"] | sort | join(" ")' "$bom"), not $want"
# Each has a version, a Debian package URL of that version, licences, a Debian origin, and its
# notices in the zip, Debian's copyright file among them; no notice folder is left unlisted.
jq -r '.components[] | [."bom-ref", .version, .purl, (.licenses | length),
       ((.properties | from_entries)["debian:origin"] // ""),
       ((.properties | from_entries)["tolvex:notices"] // "")] | @tsv' "$bom" >"$work/components.tsv"
while IFS=$'\t' read -r ref version purl licences origin notices; do
  enc=$(sed 's/%/%25/g; s/+/%2B/g; s/:/%3A/g' <<<"$version")
  [[ $purl == pkg:deb/debian/*@"$enc"\?arch=* ]] || fail "$ref: purl $purl is not of version $version"
  ((licences > 0)) || fail "$ref: no licences"
  [ -n "$origin" ] || fail "$ref: no origin"
  [ "$notices" = "licenses/$ref-$version" ] || fail "$ref: notices in '$notices'"
  [ -s "$notices/copyright.txt" ] || fail "$ref: no copyright file in $notices"
  printf '  %-18s %-28s %s\n' "$ref" "$version" "$(ls "$notices" | paste -sd' ' -)"
done <"$work/components.tsv"
diff <(ls licenses) <(cut -f6 "$work/components.tsv" | sed 's#^licenses/##' | sort) ||
  fail "the notice folders are not those of the bill of materials"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' licenses/gcc-runtime-*/copyright.txt ||
  fail "the GCC runtime's notices lack its exception"
grep -q 'Apache License' licenses/openssl-*/LICENSE.txt || fail "OpenSSL's licence text is missing"

step "README.txt"
[ "$(head -c3 README.txt | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no UTF-8 byte order mark"
[ "$(grep -c $'\r$' README.txt)" = "$(wc -l <README.txt)" ] || fail "README.txt has lines not ended by CR LF"
version=$(jq -r .metadata.component.version "$bom")
for text in "Tolvex $version" "Tiếng Việt" "English" '%AppData%\Sorvane-Tolvex'; do
  grep -qF "$text" README.txt || fail "README.txt does not say: $text"
done

step "the smoke test on the unpacked exe"
"$here/wine-smoke.sh" "$dir/tolvex.exe" "$browser" "$native"
echo "PASS: the release zip, unpacked into $dir"
