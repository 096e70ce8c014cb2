#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need. Safe to run again:
# packages already present are not fetched twice.
set -euo pipefail
# fonts-noto-cjk: the browser tests draw the page in Chinese, Japanese and Korean.
# clang-19 and libclang-rt-19-dev: the fuzz targets (libFuzzer); an older clang cannot use
# std::expected from g++ 12's library.
# dpkg-dev: cpp-httplib's full header comes from its source package at configure time
# (scripts/httplib-header.sh).
# zip, jq and unzip: the release zip, its bill of materials and its check (scripts/release.sh,
# tests/windows/release-check.sh, which runs without a network).
# apt-utils and gpg: the test of the source fetching's signature checks makes and signs a local
# archive (tests/windows/debian-source-test.sh, also without a network).
packages=(
  build-essential cmake ninja-build pkg-config git clang-19 libclang-rt-19-dev dpkg-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  adb chromium fonts-noto-cjk iproute2 openssl curl ca-certificates libxml2-utils socat
  zip jq unzip apt-utils gpg
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm: whatever the machine has (a newer build than Debian's may be installed,
# which conflicts with Debian's npm package); Debian's only when there is none.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
