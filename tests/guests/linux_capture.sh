#!/bin/sh
# linux_capture.sh COM1-FILE RUNNER ARGUMENTS...: inside a network
# namespace of its own (tests/devices/network/in_namespace.sh), a veth
# pair: the guest's capture back-end on tamvu-g, this host's end tamvu-p at
# 192.168.77.1. While the runner boots the guest (192.168.77.2), this end
# pings it, bounded, once the guest says TAMVU-GUEST-READY on COM1; the
# test passes when the runner does and three echoes came back.
set -e
if ! command -v ping >/dev/null; then
  echo "linux_capture: no ping command (iputils-ping) here: skipped"
  exit 77
fi
com1=$1
rm -f "$com1"
shift
ip link add tamvu-g type veth peer name tamvu-p
ip link set tamvu-g up
ip link set tamvu-p up
ip addr add 192.168.77.1/24 dev tamvu-p
result=$(mktemp)
(
  n=0
  while ! grep -q TAMVU-GUEST-READY "$com1" 2>/dev/null; do
    [ $n -lt 1200 ] || exit 1
    n=$((n + 1))
    sleep 0.5
  done
  for i in 1 2 3 4 5; do
    if ping -c 3 -W 2 192.168.77.2 >"$result.try" 2>&1 && grep -q " 3 received" "$result.try"; then
      cat "$result.try" >"$result"
      exit 0
    fi
    sleep 1
  done
) &
pinger=$!
status=0
"$@" || status=$?
kill "$pinger" 2>/dev/null || true
wait "$pinger" 2>/dev/null || true
if ! grep -q " 3 received" "$result"; then
  echo "linux_capture: the guest did not answer three pings from the other end; the last try:"
  cat "$result.try" 2>/dev/null || true
  status=1
fi
[ "$status" -ne 0 ] || cat "$result"
rm -f "$result" "$result.try"
exit "$status"
