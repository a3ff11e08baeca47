#!/bin/sh
# in_namespace.sh PROGRAM ARGUMENTS...: runs PROGRAM in a new network
# namespace (inside a new user namespace, so no privilege is needed) where
# only its own interfaces exist and nothing leaves the machine. Exit code
# 77 (skipped) where no namespace or TAP device can be had.
if ! unshare -rn true 2>/dev/null; then
  echo "in_namespace: no network namespace can be made here: skipped"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "in_namespace: no /dev/net/tun here: skipped"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "in_namespace: no ip command (iproute2) here: skipped"
  exit 77
fi
TAMVU_NETNS=1 exec unshare -rn "$@"
