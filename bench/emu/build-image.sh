#!/usr/bin/env bash
# Makes the emulated board's system image, once per machine: a raw ext4 root
# file system, the kernel and a small initramfs, in
# ${MERROW_CACHE:-/var/cache/merrow}/board-image-<hash of this script and of
# the root's>. The root is build-root.sh's (Debian's arm64 packages, the only
# step that needs the network); this image adds the board's PID 1. Prints that
# directory.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
cache="${MERROW_CACHE:-/var/cache/merrow}"

log() { echo "build-image: $*" >&2; }

base="$(bash "$here/build-root.sh")"
hash=$( (
    sha256sum "$self" | cut -c1-64
    echo "$base"
) | sha256sum | cut -c1-16)
image="$cache/board-image-$hash"

if [ -f "$image/done" ]; then
    echo "$image"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { log "must run as root"; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.board-image.lock"
flock 9
if [ -f "$image/done" ]; then # another run built it meanwhile
    echo "$image"
    exit 0
fi

# Left by a build that was killed; nobody else builds while the lock is held.
rm -rf --one-file-system "$cache"/.build-*
work=$(mktemp -d "$cache/.build-XXXXXX")
root="$work/root"
trap 'rm -rf --one-file-system "$work"' EXIT

start=$(date +%s)
cp -a "$base/root" "$root"
# PID 1: mounts the checkout shared in as "src" and hands over to its board
# script, so the board's setup can change without a new image.
cat >"$root/sbin/merrow-init" <<'INIT'
#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The initramfs has mounted these already; a plain kernel boot has not.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
modprobe 9pnet_virtio
modprobe 9p
mkdir -p /mnt/src
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro src /mnt/src &&
    [ -f /mnt/src/bench/emu/board/init.sh ]; then
    exec /bin/sh /mnt/src/bench/emu/board/init.sh
fi
echo "merrow-init: no board script shared in" >&2
busybox poweroff -f
INIT
chmod 755 "$root/sbin/merrow-init"

mkdir -p "$work/image"
cp "$base/vmlinuz" "$base/initrd.img" "$base/kernel-version" "$work/image/"
size_mb=$(($(du -sm "$root" | cut -f1) * 13 / 10 + 200))
mkfs.ext4 -q -F -L board -d "$root" "$work/image/rootfs.img" "${size_mb}M" >&2
touch "$work/image/done"
rm -rf "$image"
mv "$work/image" "$image"
# Images made from earlier inputs are of no more use.
for old in "$cache"/board-image-*; do
    [ "$old" = "$image" ] || rm -rf "$old"
done
log "image built in $(($(date +%s) - start)) s: $image"
echo "$image"
