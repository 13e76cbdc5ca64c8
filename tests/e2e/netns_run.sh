#!/bin/sh
# Runs a command inside a user and network namespace of its own whose loopback also answers the
# documentation prefix 2001:db8::/32, so that a test can be many clients from many networks that
# are not loopback. Exits 77 (skipped) where no such namespace can be made.
if [ "$QUORVALE_E2E_NETNS" != 1 ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace"
    exit 77
  fi
  QUORVALE_E2E_NETNS=1 exec unshare -rn sh "$0" "$@"
fi
ip link set lo up || { echo "SKIP: cannot bring loopback up"; exit 77; }
ip -6 route add local 2001:db8::/32 dev lo table local || { echo "SKIP: cannot route 2001:db8::/32"; exit 77; }
exec "$@"
