#!/bin/sh
# Runs a test program in a mount namespace of its own (and a network namespace of its own, with
# only the loopback interface up), so that the file systems it mounts, such as a small tmpfs that
# stands for a full disk, are seen by it alone. Needs root (or user namespaces).
set -e
if [ "$(id -u)" -ne 0 ]; then
  exec unshare -r -m -n -- sh -c 'ip link set lo up && exec "$@"' in-mountns "$@"
fi
exec unshare -m --propagation private -n -- sh -c 'ip link set lo up && exec "$@"' in-mountns "$@"
