#!/usr/bin/env bash
# Checks that the Windows release is reproducible: two builds of this commit, each from a clean
# clone in a folder of its own (paths of different lengths), must give the same bytes of the zip
# and so of every file in it, tolvex.exe first. A difference fails and shows what differs.
#
#   scripts/repro-check.sh [--timestamp] [--fresh-deps] [ZIP]
#
#   ZIP           a zip that scripts/release.sh made of this commit with nothing uncommitted
#                 (the test command's) stands for the first build; any other is not comparable
#                 and the first build is made here too
#   --timestamp   the second build lets the link time back into the PE header (the linker's
#                 --insert-timestamp): the check must then fail, which shows that it would see
#                 a time stamp
#   --fresh-deps  each build also builds the Windows libraries anew, in caches of its own (about
#                 10 CPU-minutes each), so that the libraries' builds are compared too
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
timestamp=0 freshDeps=0 given=""
for a in "$@"; do
  case $a in
    --timestamp) timestamp=1 ;;
    --fresh-deps) freshDeps=1 ;;
    -*) echo "usage: scripts/repro-check.sh [--timestamp] [--fresh-deps] [ZIP]" >&2; exit 2 ;;
    *) given=$(realpath "$a") ;;
  esac
done
say() { echo "repro-check: $*"; }
commit=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "the working tree has changes that are not committed: comparing builds of $commit without them"

work=$(mktemp -d /tmp/tolvex-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Builds the release of $commit in a fresh clone at $1, with the library caches at $2 when
# --fresh-deps (a path without blanks: OpenSSL's build cannot have them); the zip lands in
# $1/dist. Further arguments go to CMake.
build() {
  local dir=$1 cache=$2 env=() cmakeArgs=()
  shift 2
  (($#)) && cmakeArgs=(-- "$@")
  git clone -q --no-checkout "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  ((freshDeps)) && env=(TOLVEX_WINDOWS_CACHE="$cache/windows" TOLVEX_DEPS_CACHE="$cache/deps")
  local start=$SECONDS
  env "${env[@]}" "$dir/scripts/release.sh" --out "$dir/dist" "${cmakeArgs[@]}" >"$dir.log" 2>&1 ||
    { tail -30 "$dir.log"; say "the build in $dir failed"; exit 1; }
  say "built in $((SECONDS - start)) s: $(ls "$dir"/dist/*.zip)"
}

# The given zip stands for the first build when its bill of materials names this commit and no
# uncommitted changes.
first=""
if [ -n "$given" ]; then
  meta=$(unzip -p "$given" bom.cdx.json | jq -r '.metadata.component.properties | from_entries |
    .["git:commit"] + " " + .["git:uncommitted-changes"]' 2>/dev/null || true)
  if [ "$meta" = "$commit false" ] && ((!freshDeps)); then
    first=$given
    say "first build: $given"
  else
    say "$given is not a build of $commit as committed: making the first build here"
  fi
fi
if [ -z "$first" ]; then
  build "$work/a/tolvex" "$work/c1"
  first=$(ls "$work"/a/tolvex/dist/*.zip)
fi
if ((timestamp)); then
  say "second build with the link time in the PE header"
  build "$work/second build/of the same commit/tolvex" "$work/caches-of-the-second-build" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-Wl,--insert-timestamp
else
  build "$work/second build/of the same commit/tolvex" "$work/caches-of-the-second-build"
fi
second=$(ls "$work/second build/of the same commit/tolvex"/dist/*.zip)

if cmp -s "$first" "$second"; then
  say "PASS: the two builds are the same bytes"
  say "  $(sha256sum "$first" | cut -d' ' -f1)  $(basename "$first")"
  say "  $(unzip -p "$first" tolvex.exe | sha256sum | cut -d' ' -f1)  tolvex.exe"
  exit 0
fi

say "FAIL: the two builds differ"
mkdir -p "$work/x/1" "$work/x/2"
unzip -q "$first" -d "$work/x/1"
unzip -q "$second" -d "$work/x/2"
diff -r -q "$work/x/1" "$work/x/2" |
  sed -n "s#^Files $work/x/1/\(.*\) and .* differ\$#  differs: \1#p; s#^Only in $work/x/\([12]\)/*#  only in build \1: #p" || true
if ! cmp -s "$work/x/1/tolvex.exe" "$work/x/2/tolvex.exe"; then
  say "  tolvex.exe: $(cmp -l "$work/x/1/tolvex.exe" "$work/x/2/tolvex.exe" | wc -l) bytes differ; in its PE header:"
  diff <(objdump -p "$work/x/1/tolvex.exe" | grep -v 'file format') \
    <(objdump -p "$work/x/2/tolvex.exe" | grep -v 'file format') | grep '^[<>]' | sed 's/^/    /' | head -20 || true
fi
exit 1
