#!/usr/bin/env bash
# The program's main job on a built-in example: installs what it needs, builds, then starts
# simulated speakers on a private LAN (one fresh, one up to date, one of an unsupported model, and
# one on another network for the add box), a local release server with a sample pack, a support
# server with its staff console, and tolvex itself, and opens the page (or prints its address).
# The page's own search finds the speakers. Click "upgrade" on a speaker and watch it go to
# "done"; or click "ask us to upgrade" and drive the request from the console. Ctrl-C stops
# everything.
#
# Everything runs in a network namespace of its own, which starts with nothing but loopback; the
# demo joins it to a second one standing for the shop's LAN (192.168.77.0/24). The page asks for
# network sweeps by itself, and they must not reach a real network. Relays make the page and the
# console reachable at the same addresses from this machine's browser.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/deps.sh
scripts/build.sh build --target tolvex --target tolvex-demo >/dev/null

port=${TOLVEX_DEMO_PORT:-17310}
console_port=${TOLVEX_DEMO_CONSOLE_PORT:-17311}
ns="tolvex-demo-$$"
work=$(mktemp -d /tmp/tolvex-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The demo deletes its LAN itself; this is for a demo that was killed.
  [ ! -s "$work/lan-netns" ] || $sudo ip netns del "$(cat "$work/lan-netns")" 2>/dev/null || true
  $sudo ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

$sudo ip netns add "$ns"
$sudo ip -n "$ns" link set lo up
$sudo ip netns exec "$ns" "$root/build/tolvex-demo" --dir "$work" --port "$port" \
  --console-port "$console_port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/page-port" ] && break; sleep 0.1; done
[ -s "$work/page-port" ] || { echo "demo: did not start" >&2; exit 1; }

# The browser lives in this namespace; the page and the console in the demo's. Relay
# 127.0.0.1:$port and 127.0.0.1:$console_port across.
enter="ip netns exec $ns"
[ -z "$sudo" ] || enter="$sudo $enter"
for p in "$port" "$console_port"; do
  socat "TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:$enter socat STDIO TCP\:127.0.0.1\:$p" &
  pids+=($!)
done
url="http://127.0.0.1:$port/"
for _ in $(seq 50); do curl -fs "${url}api/hello" >/dev/null 2>&1 && break; sleep 0.1; done

echo "Tolvex demo: $url"
echo "  support console: http://127.0.0.1:$console_port/console"
echo "  speakers on the LAN 192.168.77.0/24, found by the page's search:"
echo "    192.168.77.21 (fresh), 192.168.77.22 (up to date), 192.168.77.23 (unsupported model)"
echo "  on another network, for the page's add box: 192.168.78.40 (fresh)"
echo "  speaker files: $work/speakers   program data: $work/config/Sorvane-Tolvex"
echo "  Ctrl-C stops everything."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v chromium >/dev/null && [ -z "${TOLVEX_DEMO_NO_BROWSER:-}" ]; then
  chromium --app="$url" --user-data-dir="$work/browser" --no-first-run \
    --disable-background-networking >/dev/null 2>&1 &
  pids+=($!)
fi
wait "${pids[0]}"
