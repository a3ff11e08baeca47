#!/bin/sh
# pktlog_check.sh PKTLOG2PCAP LOG PROTOCOL...: the packet log of a guest
# run read by tshark: no bad IP, UDP or ICMP checksum, nothing malformed,
# no expert error, and each PROTOCOL decoded in some frame. Exit code 77
# (skipped) without tshark.
set -e
tool=$1
log=$2
shift 2
command -v tshark >/dev/null || { echo "pktlog_check: no tshark here: skipped"; exit 77; }
pcap=$(mktemp)
trap 'rm -f "$pcap"' EXIT
frames=$("$tool" "$log" "$pcap")
echo "pktlog_check: $frames frames"
[ "$frames" -gt 0 ]
bad=$(tshark -n -r "$pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y \
  'ip.checksum.status == "Bad" || udp.checksum.status == "Bad" || icmp.checksum.status == "Bad" || _ws.malformed || _ws.expert.severity >= error')
if [ -n "$bad" ]; then
  echo "pktlog_check: frames tshark finds fault with:"
  echo "$bad"
  exit 1
fi
protocols=$(tshark -n -r "$pcap" -T fields -e frame.protocols)
for p in "$@"; do
  echo "$protocols" | grep -q ":$p" || { echo "pktlog_check: no $p frame"; exit 1; }
done
