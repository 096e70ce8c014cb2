# Fetching Debian source packages with apt-get source, which checks every file against the
# archive's signed indexes as any apt download does. Sourced by the scripts that need a library
# from its source (the HTTP server's full single header; the Windows libraries); not run alone.
#
# The deb-src entries are derived from the deb entries the machine already has for its own
# Debian release and kept in a private apt configuration under the caller's cache folder, so
# the system's apt setup is left as it is.
#
#   debianSourceInit CACHE        set up CACHE/apt; reads the source indexes when it has none
#   debianSourceVersions PACKAGE  the versions on offer, newest first
#   debianSourceFetch PACKAGE VERSION DIR
#                                 unpacks that version into DIR (emptied first) and prints the
#                                 source folder; fails when the archive cannot serve it whole
#   debianSourceRecord PACKAGE VERSION DIR
#                                 the line that records the source fetched into DIR:
#                                 "PACKAGE VERSION suite=SUITE dsc=SHA-256 of its .dsc"
#   debianSourceNotices SRC DEST  copies the licence files of the unpacked source SRC into DEST:
#                                 Debian's debian/copyright as "copyright", and the LICENSE*,
#                                 COPYING* and NOTICE* files of its top folder
#
# Messages go to standard error. Callers that share CACHE with other builds take its lock:
# `exec 9>"$CACHE/lock"; flock 9`. TOLVEX_APT_SOURCES names another folder to read the machine's
# apt sources from than /etc/apt (the tests' archives).

debian_source_apt=()

# One-line "deb-src" entries for the machine's own "deb" entries of this Debian release, from
# /etc/apt/sources.list, sources.list.d/*.list (one-line form) and sources.list.d/*.sources
# (deb822 form). Entries of other suites (third-party repositories) are left out.
debianSourceEntries() {
  local codename etc=${TOLVEX_APT_SOURCES:-/etc/apt}
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "debian-source: no VERSION_CODENAME in /etc/os-release" >&2
    return 1
  fi
  {
    # Options that would let an unsigned index through (trusted=yes) are not carried over.
    cat "$etc/sources.list" "$etc"/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { $1 = "deb-src"; print }' |
      sed -E 's/ trusted=[^] ]*//; s/\[ *trusted=[^] ]* */[/; s/ \[\]//'
    local f
    for f in "$etc"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk '
        function flush(   n, m, i, j, U, S, opt) {
          if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && uris != "" && suites != "") {
            opt = (signed != "" && signed !~ / /) ? " [signed-by=" signed "]" : ""
            n = split(uris, U, " "); m = split(suites, S, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb-src" opt " " U[i] " " S[j] " " comps
          }
          types = uris = suites = comps = signed = enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { next }
        {
          key = tolower(substr($0, 1, index($0, ":") - 1)); val = substr($0, index($0, ":") + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", val)
          if (key == "types") types = val; else if (key == "uris") uris = val
          else if (key == "suites") suites = val; else if (key == "components") comps = val
          else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = val
        }
        END { flush() }' "$f"
    done
  } | awk -v c="$codename" '{
        # the suite is the word after the URI; options in brackets come before it
        i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == c || index($(i + 1), c "-") == 1) print
      }' | sort -u
}

debianSourceInit() {
  local cache=$1 entries
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/parts"
  debian_source_apt=(
    -o "Dir::Etc::SourceList=$cache/apt/sources.list"
    -o "Dir::Etc::SourceParts=$cache/apt/parts"
    -o "Dir::State::Lists=$cache/apt/lists"
    -o "Dir::Cache=$cache/apt/cache"
    -o "APT::Sandbox::User=$(id -un)"
    # A source that apt cannot check against a signed index is refused, whatever the machine's
    # own apt settings allow.
    -o Acquire::AllowInsecureRepositories=false
    -o Acquire::AllowDowngradeToInsecureRepositories=false
    -o APT::Get::AllowUnauthenticated=false
  )
  entries=$(debianSourceEntries) || return 1
  if [ -z "$entries" ]; then
    echo "debian-source: no Debian deb entries in the apt sources" >&2
    return 1
  fi
  if [ ! -f "$cache/apt/sources.list" ] || [ "$(cat "$cache/apt/sources.list")" != "$entries" ]; then
    printf '%s\n' "$entries" >"$cache/apt/sources.list"
    rm -f "$cache/apt/lists/"*Sources* 2>/dev/null || true
  fi
  if ! compgen -G "$cache/apt/lists/*Sources*" >/dev/null; then
    echo "debian-source: reading the source package indexes" >&2
    apt-get "${debian_source_apt[@]}" -qq update >&2 || return 1
  fi
}

debianSourceVersions() {
  local v out=()
  for v in $(apt-cache "${debian_source_apt[@]}" showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -u); do
    local i=${#out[@]}
    out+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${out[i - 1]}" lt "$v"; do
      out[i]=${out[i - 1]}
      out[i - 1]=$v
      i=$((i - 1))
    done
  done
  ((${#out[@]})) && printf '%s\n' "${out[@]}"
}

debianSourceFetch() {
  local package=$1 version=$2 dir=$3
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${debian_source_apt[@]}" -qq source "$package=$version" >&2) || return 1
  find "$dir" -mindepth 1 -maxdepth 1 -type d
}

debianSourceRecord() {
  local package=$1 version=$2 dir=$3 suites dsc
  # The suites whose signed index lists this version (madison: "name | version | uri suite type").
  suites=$(apt-cache "${debian_source_apt[@]}" madison "$package" 2>/dev/null | awk -F'|' -v v="$version" '
    { gsub(/^ +| +$/, "", $2); n = split($3, f, " ") }
    $2 == v && f[n] == "Sources" { print f[n - 1] }' | sort -u | paste -sd, -)
  dsc=$(sha256sum "$dir"/*.dsc | cut -d' ' -f1)
  echo "$package $version suite=${suites:-unknown} dsc=$dsc"
}

debianSourceNotices() {
  local src=$1 dest=$2 f
  mkdir -p "$dest"
  cp "$src/debian/copyright" "$dest/copyright"
  for f in "$src"/LICENSE* "$src"/COPYING* "$src"/NOTICE*; do
    [ -f "$f" ] && cp "$f" "$dest/"
  done
  return 0
}
