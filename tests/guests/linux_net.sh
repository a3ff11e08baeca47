cat >/tmp/lease <<'END'
#!/bin/sh
[ "$1" = bound ] && ifconfig "$interface" "$ip" netmask "$subnet" && echo "LEASE $ip"
exit 0
END
chmod 755 /tmp/lease
waitfor /sys/class/net/eth0 20 && ifconfig eth0 up || exit 1
udhcpc -i eth0 -f -q -n -t 5 -T 2 -s /tmp/lease || exit 2
tftp -g -r file.bin -l /tmp/file.bin 192.168.10.1 || exit 3
md5sum /tmp/file.bin
tftp -p -l /tmp/file.bin -r upload.bin 192.168.10.1 || exit 4
tftp -p -l /tmp/file.bin -r upload.bin 192.168.10.1 && exit 5
tftp -g -r upload.bin -l /tmp/upload.bin 192.168.10.1 || exit 6
md5sum /tmp/upload.bin
ping -c 3 -W 2 192.168.10.1
