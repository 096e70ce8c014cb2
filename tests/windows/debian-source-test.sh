#!/usr/bin/env bash
# The sources of the Windows libraries and of cpp-httplib's header come only through apt's
# signature checks (scripts/lib/debian-source.sh). A local archive (file: URIs: nothing leaves
# the machine), standing for the machine's own apt source, serves one small source package:
#   signed by a key that the entry names    fetched; its record names suite and .dsc SHA-256
#   unsigned, the entry saying trusted=yes  refused
#   signed, its tarball changed afterwards  refused
# each time with the machine's apt settings allowing insecure archives and unauthenticated
# packages, which must not count.
set -euo pipefail
lib=$(cd "$(dirname "$0")/../../scripts/lib" && pwd)/debian-source.sh
# apt-ftparchive writes the archive's indexes, gpg signs them, dpkg-source builds the package.
missing=()
for p in apt-utils gpg dpkg-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
fi

work=$(mktemp -d /tmp/tolvex-debian-source.XXXXXX)
export GNUPGHOME=$work/gnupg
# The key's agent ends with the test.
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -15 "$f" >&2; }; done
  exit 1
}
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

# A source package with a licence file.
src=$work/package/tolvex-probe-1.0
mkdir -p "$src/debian/source"
echo "3.0 (native)" >"$src/debian/source/format"
printf 'tolvex-probe (1.0) %s; urgency=low\n\n  * For the test.\n\n -- Tolvex Test <test@localhost>  Mon, 01 Jan 2024 00:00:00 +0000\n' \
  "$codename" >"$src/debian/changelog"
printf 'Source: tolvex-probe\nMaintainer: Tolvex Test <test@localhost>\n\nPackage: tolvex-probe\nArchitecture: all\nDescription: test\n test\n' \
  >"$src/debian/control"
printf 'Files: *\nCopyright: none\nLicense: MIT\n' >"$src/debian/copyright"
echo "the probe's licence" >"$src/LICENSE"
(cd "$work/package" && dpkg-source -b tolvex-probe-1.0 >/dev/null 2>&1)

mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Tolvex Test <test@localhost>" ed25519 sign never
gpg --batch --export >"$work/key.gpg"

# archive NAME signed|unsigned: the archive and the machine's apt sources that name it.
archive() {
  local a=$work/archive-$1 dists=dists/$codename
  mkdir -p "$a/pool" "$a/$dists/main/source" "$work/etc-$1"
  cp "$work"/package/tolvex-probe_1.0.* "$a/pool/"
  (
    cd "$a"
    apt-ftparchive sources pool >"$dists/main/source/Sources" 2>/dev/null
    apt-ftparchive -o "APT::FTPArchive::Release::Codename=$codename" \
      -o "APT::FTPArchive::Release::Suite=$codename" -o APT::FTPArchive::Release::Components=main \
      release "$dists" >"$work/Release"
    mv "$work/Release" "$dists/Release"
    [ "$2" = unsigned ] || gpg --batch --quiet --clearsign -o "$dists/InRelease" "$dists/Release"
  )
  if [ "$2" = unsigned ]; then
    echo "deb [trusted=yes] file:$a $codename main" >"$work/etc-$1/sources.list"
  else
    echo "deb [signed-by=$work/key.gpg] file:$a $codename main" >"$work/etc-$1/sources.list"
  fi
}
# The machine's apt settings, as permissive as they come.
cat >"$work/apt.conf" <<'EOF'
Acquire::AllowInsecureRepositories "true";
Acquire::AllowDowngradeToInsecureRepositories "true";
APT::Get::AllowUnauthenticated "true";
EOF
# fetch NAME: fetches tolvex-probe 1.0 from archive NAME as the build scripts do; prints the
# source's record.
fetch() {
  (
    export TOLVEX_APT_SOURCES=$work/etc-$1 APT_CONFIG=$work/apt.conf
    . "$lib"
    debianSourceInit "$work/cache-$1" &&
      debianSourceFetch tolvex-probe 1.0 "$work/out-$1" >/dev/null &&
      debianSourceRecord tolvex-probe 1.0 "$work/out-$1"
  ) 2>"$work/$1.log"
}

archive signed signed
record=$(fetch signed) || fail "the signed archive's source was not fetched"
[ -f "$work/out-signed/tolvex-probe-1.0/LICENSE" ] || fail "the signed source was not unpacked"
dsc=$(sha256sum "$work/archive-signed/pool/tolvex-probe_1.0.dsc" | cut -d' ' -f1)
[ "$record" = "tolvex-probe 1.0 suite=$codename/main dsc=$dsc" ] || fail "record: $record"
echo "signed: fetched; $record"

archive unsigned unsigned
if fetch unsigned >/dev/null; then fail "the unsigned archive's source was fetched"; fi
[ ! -d "$work/out-unsigned/tolvex-probe-1.0" ] || fail "the unsigned source was unpacked"
grep -q "is not signed" "$work/unsigned.log" || fail "refused, but not for the missing signature"
echo "unsigned, trusted=yes: refused ($(grep -m1 'is not signed' "$work/unsigned.log" | sed "s#$work/##"))"

archive changed signed
tar=$(ls "$work"/archive-changed/pool/*.tar.*)
echo "changed" >>"$tar"
if fetch changed >/dev/null; then fail "the changed tarball was fetched"; fi
[ ! -d "$work/out-changed/tolvex-probe-1.0" ] || fail "the changed source was unpacked"
grep -qi "hash sum mismatch\|hashes of expected file" "$work/changed.log" ||
  fail "refused, but not for the changed tarball"
echo "signed, tarball changed: refused (hash sum mismatch)"
echo "PASS"
