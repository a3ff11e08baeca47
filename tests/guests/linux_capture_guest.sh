waitfor /sys/class/net/eth0 20 && ifconfig eth0 192.168.77.2 netmask 255.255.255.0 up || exit 1
ping -c 3 -W 2 192.168.77.1 || exit 2
echos() { awk '/^Icmp:/ { if (!c) { for (i = 1; i <= NF; i++) if ($i == "InEchos") c = i } else print $c }' /proc/net/snmp; }
echo TAMVU-GUEST-READY
n=0
while [ "$(echos)" -lt 3 ] && [ $n -lt 240 ]; do sleep 0.5; n=$((n + 1)); done
sleep 20
echo "TAMVU-ECHOS $(echos)"
[ "$(echos)" -ge 3 ]
