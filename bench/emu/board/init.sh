#!/bin/sh
# PID 1 of the emulated board (started by the image's /sbin/merrow-init with
# the checkout mounted at /mnt/src). Sets up the board, runs the job shared in
# from boot.sh under its time limit, saves the records and powers off.
#
# The board: simulated radios under the CN regulatory domain; wlan0 is the
# board's own, down and idle; the others carry the air the job asked for
# (bench/emu/air/NAME: one hostapd configuration per radio from wlan1 on; today's
# air by default: wlan1 an access point on 2412 MHz (WPA2-PSK), wlan2 one on
# 5180 MHz (open)). The library sits at /usr/lib/quillon/libmerrow.so, the
# build's programs on the command path.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
board=/mnt/src/bench/emu/board
records=/run/board

mount9p() { # TAG DIR [ro]
    mkdir -p "$2"
    mount -t 9p -o "trans=virtio,version=9p2000.L,msize=262144${3:+,$3}" "$1" "$2"
}

finish() { # STATUS
    echo "$1" >/mnt/out/status
    cp "$records/syslog" /mnt/out/syslog 2>/dev/null
    cp "$records"/hostapd-*.log /mnt/out/ 2>/dev/null
    dmesg >/mnt/out/kernel.log
    kill -TERM -1 2>/dev/null
    sleep 1
    kill -KILL -1 2>/dev/null
    sync
    umount /mnt/out
    busybox poweroff -f
}

mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts "$records" /var/log
mount -t devpts devpts /dev/pts
hostname board
ip link set lo up
mount9p out /mnt/out || busybox poweroff -f
mount9p job /mnt/job ro || finish "setup: no job shared in"
mount9p build /mnt/build ro || finish "setup: no build shared in"

# The system log on /dev/log (this syslogd never rotates its file).
busybox syslogd -n -O "$records/syslog" &
i=0
until [ -S /dev/log ] || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -S /dev/log ] || finish "setup: no syslog daemon"

# The build's files where the board's software expects them.
mkdir -p /usr/lib/quillon
cp /mnt/build/libmerrow.so /usr/lib/quillon/libmerrow.so || finish "setup: no libmerrow.so in the build"
for prog in console/wifi_test_cli morve_host/morve-host; do
    [ -f "/mnt/build/$prog" ] && cp "/mnt/build/$prog" /usr/local/sbin/
done
cp "$board/board-ap" /usr/local/sbin/board-ap
chmod 755 /usr/local/sbin/board-ap

air=$(cat /mnt/job/air 2>/dev/null || echo today)
air_dir=/mnt/src/bench/emu/air/$air
[ -d "$air_dir" ] || finish "setup: no air $air"
. "$board/radios.sh"
setup_radios "$air_dir" "$records"

# The job, as root, with no standard input and a time limit.
limit=$(cat /mnt/job/limit 2>/dev/null || echo 600)
set --
while IFS= read -r arg; do set -- "$@" "$arg"; done </mnt/job/args
cd /root || finish "setup: no /root"
timeout -k 5 "$limit" /bin/sh /mnt/job/script "$@" </dev/null >/mnt/out/output 2>&1
finish $?
