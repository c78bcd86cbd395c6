#!/bin/sh
# PID 1 of a serving board (its image is made by bench/emu/make-ssh-image.sh):
# sets up the radios as init.sh does, starts the daemon as the board's system
# would, and serves SSH on 10.0.2.15:22 until it is powered off. What it needs
# of its own comes on the read-only share "board": the host key
# (ssh_host_ed25519_key), the one key it accepts for root (authorized_keys)
# and the air's name (air). Anything that fails is written to the serial
# console and the board powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
records=/run/board

finish() { # REASON
    echo "serve-init: $1" >/dev/console
    sync
    busybox poweroff -f
}

mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts "$records" /var/log /mnt/board
mount -t devpts devpts /dev/pts
hostname board
ip link set lo up
modprobe 9pnet_virtio
modprobe 9p
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro board /mnt/board ||
    finish "setup: no board share"

busybox syslogd -n -O "$records/syslog" &
i=0
until [ -S /dev/log ] || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -S /dev/log ] || finish "setup: no syslog daemon"

air=$(cat /mnt/board/air 2>/dev/null || echo today)
case "$air" in
'' | */* | .*) finish "setup: bad air name" ;;
esac
air_dir=/usr/local/share/merrow-board/air/$air
[ -d "$air_dir" ] || finish "setup: no air $air"
. /usr/local/share/merrow-board/radios.sh
setup_radios "$air_dir" "$records"

# Started here and kept for every run: the open's fixed wait for a daemon it
# starts itself is short for a board under emulation.
wpa_supplicant -s -Dnl80211 -iwlan0 -C /var/run/wpa_supplicant/ </dev/null >/dev/null 2>&1 &

# QEMU's user-mode network: the host is 10.0.2.2 and nothing else is there.
modprobe virtio_net
i=0
until [ -e /sys/class/net/eth0 ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
ip addr add 10.0.2.15/24 dev eth0 || finish "setup: no network device"
ip link set eth0 up

install -m 600 /mnt/board/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key ||
    finish "setup: no host key shared in"
install -m 644 /mnt/board/ssh_host_ed25519_key.pub /etc/ssh/ssh_host_ed25519_key.pub
install -d -m 700 /root/.ssh
install -m 600 /mnt/board/authorized_keys /root/.ssh/authorized_keys ||
    finish "setup: no authorized key shared in"
mkdir -p /run/sshd
/usr/sbin/sshd || finish "setup: sshd did not start"
echo "serve-init: serving" >/dev/console

# PID 1 reaps what the runs leave behind, and stays.
while :; do
    sleep 3600 &
    wait
done
