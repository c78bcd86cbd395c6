#!/usr/bin/env bash
# Boots one serving board and keeps it up until it is powered off: the image
# of make-ssh-image.sh, reached over SSH on a free port of 127.0.0.1 and
# nothing else (QEMU's user-mode network with restrict=on: the board can open
# no connection of its own).
#
#   serve.sh --image DIR --keys DIR --state DIR [--bare] [--air NAME]
#            [--time-limit SECONDS]
#
# --keys   the board's host key (ssh_host_ed25519_key and .pub) and the one
#          key it accepts (authorized_keys)
# --state  a short directory of the caller's (mktemp -d): the monitor's
#          socket (see monitor.sh), port, console.log and ready are kept there
# --bare   boots the image without the merrow packages
# --air    the board's air, a directory of bench/emu/air (default today)
# --time-limit  the board is powered off after this long (default 3600 s)
#
# Prints the port once the board's sshd shows the board's own host key, then
# stays until the board is powered off (monitor.sh STATE quit) or this script
# is stopped, and exits 0; 1 when the board never served.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
image="" keys="" state="" rootfs=rootfs.img air=today limit=3600
while [ $# -gt 0 ]; do
    case "$1" in
    --image) image="$2" && shift 2 ;;
    --keys) keys="$2" && shift 2 ;;
    --state) state="$2" && shift 2 ;;
    --bare) rootfs="rootfs-bare.img" && shift ;;
    --air) air="$2" && shift 2 ;;
    --time-limit) limit="$2" && shift 2 ;;
    *) echo "serve.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
log() { echo "serve.sh: $*" >&2; }
[ -f "$image/done" ] || { log "no serving board image in '$image'"; exit 2; }
[ -d "$state" ] || { log "no state directory '$state'"; exit 2; }
for f in ssh_host_ed25519_key ssh_host_ed25519_key.pub authorized_keys; do
    [ -f "$keys/$f" ] || { log "no $f in '$keys'"; exit 2; }
done
case "$air" in
'' | */* | .*) log "bad air name $air" && exit 2 ;;
esac
[ -d "$here/air/$air" ] || { log "no air $air in $here/air"; exit 2; }
state="$(cd "$state" && pwd)"
# A socket's path holds at most 107 bytes.
[ ${#state} -le 90 ] || { log "state directory path too long for a socket: $state"; exit 2; }

share="$state/board"
rm -rf "$share" "$state/port" "$state/ready"
mkdir -p "$share"
cp "$keys/ssh_host_ed25519_key" "$keys/ssh_host_ed25519_key.pub" "$keys/authorized_keys" "$share/"
echo "$air" >"$share/air"
want_key=$(cut -d' ' -f2 "$keys/ssh_host_ed25519_key.pub")

qemu_pid=""
# shellcheck disable=SC2317 # run by the traps
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -TERM "$qemu_pid" 2>/dev/null || true
        sleep 1
        kill -KILL "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -f "$state/monitor" "$state/ready"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start=$(date +%s)
# The port is free when picked; another program may take it before QEMU does.
for try in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$state/monitor"
    qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on -smp 2 -m 1024 \
        -nodefaults -display none -no-reboot \
        -serial "file:$state/console.log" \
        -monitor "unix:$state/monitor,server=on,wait=off" \
        -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
        -append "root=/dev/vda rw console=ttyAMA0 quiet panic=-1 init=/sbin/merrow-init" \
        -drive "file=$image/$rootfs,format=raw,if=none,id=root,snapshot=on" \
        -device virtio-blk-pci,drive=root \
        -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
        -device virtio-net-pci,netdev=net,romfile= \
        -fsdev "local,id=board,path=$share,security_model=none,readonly=on" \
        -device virtio-9p-pci,fsdev=board,mount_tag=board \
        2>"$state/qemu.log" &
    qemu_pid=$!
    sleep 1
    kill -0 "$qemu_pid" 2>/dev/null && break
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
    grep -q 'host forwarding' "$state/qemu.log" || break
    log "port $port taken meanwhile (try $try)"
done
[ -n "$qemu_pid" ] || { log "QEMU did not start: $(cat "$state/qemu.log")"; exit 1; }
echo "$port" >"$state/port"

# Served once sshd answers with this board's key.
ready=0
while kill -0 "$qemu_pid" 2>/dev/null && [ $(($(date +%s) - start)) -lt 300 ]; do
    if ssh-keyscan -T 5 -t ed25519 -p "$port" 127.0.0.1 2>/dev/null | grep -qF " $want_key"; then
        ready=1
        break
    fi
    sleep 2
done
if [ "$ready" -eq 0 ]; then
    log "the board did not serve SSH on port $port within $(($(date +%s) - start)) s"
    tail -n 20 "$state/console.log" >&2 2>/dev/null || true
    exit 1
fi
touch "$state/ready"
log "board serving on 127.0.0.1:$port after $(($(date +%s) - start)) s"
echo "$port"

while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $(($(date +%s) - start)) -ge "$limit" ]; then
        log "time limit: powering the board off"
        exit 0
    fi
    sleep 1
done
log "board powered off after $(($(date +%s) - start)) s"
