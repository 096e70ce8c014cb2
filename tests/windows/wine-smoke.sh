#!/usr/bin/env bash
# The Windows program's main road under Wine: tolvex.exe against the native build's simulated
# speaker (speaker-sim) and release server (pack-server, HTTPS with a CA made here), all on
# loopback. Checks, as a user's machine would show them:
#   start with the data folder under the Wine profile's AppData; /api/hello; the page;
#   /api/state with "os" "windows"; add the speaker by address; the host key file created;
#   install the demo pack to "done"; the speaker's log saved; a second start of the same
#   version hands over (opens the first one's window, with the profile folder under AppData,
#   and exits); /api/quit ends the first.
#
#   wine-smoke.sh TOLVEX_EXE FAKE_BROWSER_EXE NATIVE_BUILD_DIR [APPDATA_FOLDER]
#
# With APPDATA_FOLDER (say, a Vietnamese and CJK name) AppData is moved into a folder of that
# name in the Wine user's profile. Meant to run in a network namespace of its own (ctest starts it
# through tests/support/in-netns.sh); the Wine prefix and its server are its own too, so every
# socket the program opens lives in that namespace.
set -euo pipefail
exe=$1 browser=$2 native=$3 folder=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d /tmp/tolvex-wine-smoke.XXXXXX)
WINEPREFIX=$work/wine
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
# Polls the command until it succeeds; fails with $1 after $2 seconds.
waitUntil() {
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || fail "$(eval echo "\"$what\"") (after ${limit}s)"
    sleep 0.2
  done
}
# A JSON value of standard input, by a JavaScript expression over `d`.
json() { node -e 'let s="";process.stdin.on("data",c=>s+=c).on("end",()=>{const d=JSON.parse(s);const v=('"$1"');process.stdout.write(typeof v==="string"?v:JSON.stringify(v))})'; }
api() { curl -sS --max-time 10 "$@"; }
post() { api -H "Content-Type: text/plain" --data-binary "" "$@"; }

step "Wine prefix and server of this run"
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot --init </dev/null >/dev/null 2>&1
reg() { "$wine" reg "$@" >/dev/null; }
vol='HKCU\Volatile Environment'
profile=$("$wine" reg query "$vol" /v USERPROFILE | tr -d '\r' | awk '/USERPROFILE/ { $1 = $2 = ""; sub(/^  /, ""); print }')
[ -n "$profile" ] || fail "no USERPROFILE in the Wine prefix"
profile_unix=$("$wine" winepath -u "$profile" | tr -d '\r')
profile_unix=${profile_unix%/}
if [ -n "$folder" ]; then
  appdata="$profile\\$folder\\AppData\\Roaming"
  appdata_unix="$profile_unix/$folder/AppData/Roaming"
else
  appdata="$profile\\AppData\\Roaming"
  appdata_unix="$profile_unix/AppData/Roaming"
fi
# The environment of every Windows process of this prefix's session comes from here.
reg add "$vol" /v APPDATA /d "$appdata" /f
data_win="$appdata\\Sorvane-Tolvex"
data="$appdata_unix/Sorvane-Tolvex"
# A per-user Chrome, as installed without administrator rights: the stand-in records its
# arguments.
local_unix=$("$wine" winepath -u "$profile\\AppData\\Local" | tr -d '\r')
chrome_dir="${local_unix%/}/Google/Chrome/Application"
mkdir -p "$chrome_dir"
cp "$browser" "$chrome_dir/chrome.exe"
echo "AppData: $appdata"

step "release server (HTTPS, a CA of this run) and simulated speaker"
"$native/tolvex-demo" --dir "$work/demo" --pack-only
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=tolvex smoke test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
# curl on Schannel matches the host against DNS names only, so the address is one too.
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
"$native/pack-server" -dir "$work/demo/pack" -cert "$work/server.pem" -key "$work/server.key" \
  >"$work/pack.out" 2>"$work/pack.err" &
pids+=($!)
"$native/speaker-sim" --listen 127.0.0.2:0 --root "$work/speaker" --model VK-S1 \
  --serial WINE-SMOKE >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
waitUntil "the release server did not start" 10 grep -q ' at https://' "$work/pack.out"
waitUntil "the speaker simulator did not start" 10 grep -q 'listening on' "$work/sim.out"
base=$(sed -n 's/.* at \(https:[^ ]*\)$/\1/p' "$work/pack.out")
speaker=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$work/sim.out")
echo "release server $base, speaker $speaker"
export CURL_CA_BUNDLE
CURL_CA_BUNDLE=$("$wine" winepath -w "$work/ca.pem" | tr -d '\r')

step "start tolvex.exe"
"$wine" "$exe" -nobrowser -base "$base" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
portFile() { [ -s "$data/port.txt" ]; }
waitUntil "no port file in $data" 60 portFile
port=$(cat "$data/port.txt")
url="http://127.0.0.1:$port"
echo "serving at $url/, data folder $data_win"
[ -f "$data/app.log" ] || fail "no app.log"
grep -q " start 1.1.3 $url/\$" "$data/app.log" || fail "no start line in app.log"
[ -d "$data/logs" ] || fail "no logs folder"

step "/api/hello, the page, /api/state"
[ "$(api "$url/api/hello")" = "ok 1.1.3" ] || fail "/api/hello"
api "$url/" >"$work/index.html"
cmp -s "$work/index.html" "$source_dir/ui/index.html" || fail "the page differs from ui/index.html"
state=$(api "$url/api/state")
[ "$(json d.os <<<"$state")" = windows ] || fail "os: $state"
[ "$(json d.ver <<<"$state")" = 1.1.3 ] || fail "ver: $state"
[ "$(json d.dataDir <<<"$state")" = "$data_win" ] || fail "dataDir: $(json d.dataDir <<<"$state")"
echo "os windows, dataDir $(json d.dataDir <<<"$state")"
packKnown() {
  pack=$(api "$url/api/state" | json d.pack)
  [ -n "$(json '(d.ver||"")' <<<"$pack")" ]
}
waitUntil "the pack manifest was not fetched over HTTPS: \$pack" 60 packKnown
echo "pack $(api "$url/api/state" | json d.pack.ver) (manifest over HTTPS through Schannel)"

step "add the speaker by address"
[ "$(post "$url/api/add?ip=$speaker")" = ok ] || fail "/api/add"
ip=${speaker%:*}
speakerState() { api "$url/api/state" | json "(d.speakers.find(s=>s.ip===\"$ip\")||{state:''}).state"; }
found() { [ "$(speakerState)" = found ]; }
waitUntil "the speaker was not found" 60 found
[ -s "$data/adbkey.pem" ] || fail "no host key file"
grep -q 'BEGIN' "$data/adbkey.pem" || fail "the host key file is not PEM"
echo "speaker $ip found; host key $data_win\\adbkey.pem"

step "install the demo pack"
[ "$(post "$url/api/install?ip=$ip&reboot=1")" = ok ] || fail "/api/install"
last=""
ended() {
  local line
  line=$(api "$url/api/state" |
    json "(s=>s.state+' '+s.step+(s.stepArg?' '+s.stepArg:'')+(s.pct>=0?' '+s.pct+'%':''))(d.speakers.find(s=>s.ip===\"$ip\"))")
  [ "$line" = "$last" ] || { echo "  $line"; last=$line; }
  case $line in done* | fail*) return 0 ;; esac
  return 1
}
waitUntil "the install did not end" 240 ended
final=$(api "$url/api/state" | json "d.speakers.find(s=>s.ip===\"$ip\")")
[ "$(json d.state <<<"$final")" = done ] || fail "install: $final"
logs=("$data"/logs/*.log)
[ -s "${logs[0]}" ] || fail "no saved speaker log in $data/logs"
echo "speaker $ip: done; log $(basename "${logs[0]}") saved ($(wc -l <"${logs[0]}") lines)"
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} PASS$' "${logs[0]}" || fail "the saved log has no PASS line"

step "a second start of the same version hands over"
"$wine" "$exe" >"$work/second.out" 2>"$work/second.err" &
second=$!
secondEnded() { ! kill -0 "$second" 2>/dev/null; }
waitUntil "the second instance did not end" 60 secondEnded
wait "$second" || fail "the second instance exited with status $?"
[ "$(cat "$data/port.txt")" = "$port" ] || fail "the second instance rewrote the port file"
launched() { [ -s "$chrome_dir/launches.txt" ]; }
waitUntil "no browser window was asked for" 30 launched
cat "$chrome_dir/launches.txt" | sed 's/^/  browser argument: /'
grep -qxF -- "--app=$url/" "$chrome_dir/launches.txt" || fail "window not on $url/"
grep -qxF -- "--user-data-dir=$data_win\\window" "$chrome_dir/launches.txt" ||
  fail "the window's profile is not $data_win\\window"
[ "$(api "$url/api/hello")" = "ok 1.1.3" ] || fail "the first instance stopped serving"

step "/api/quit"
[ "$(post "$url/api/quit")" = ok ] || fail "/api/quit"
firstEnded() { ! kill -0 "$first" 2>/dev/null; }
waitUntil "the first instance did not end" 30 firstEnded
wait "$first" || fail "the first instance exited with status $?"
echo "PASS: tolvex.exe under Wine, AppData $appdata"
