#!/bin/sh
# Runs a test program in a network namespace of its own, with only the loopback interface up,
# so that nothing it does can reach a real network. Needs root (or user namespaces).
set -e
if [ "$(id -u)" -ne 0 ]; then
  exec unshare -r -n -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
