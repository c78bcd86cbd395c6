#!/usr/bin/env bash
# Makes the emulated board's system image from Debian's arm64 packages, once per
# machine: a raw ext4 root file system, the kernel and a small initramfs, in
# ${MERROW_CACHE:-/var/cache/merrow}/board-image-<hash of this script>. Prints
# that directory. Nothing else needs the network.
#
# The Debian mirror is taken from MERROW_DEBIAN_MIRROR, or else from this
# machine's own apt sources.
set -euo pipefail

suite=bookworm
packages=linux-image-arm64,kmod,busybox,iproute2,procps,psmisc,iw,rfkill,net-tools,wireless-regdb,hostapd,wpasupplicant
# Loaded by the initramfs to reach the root file system; the rest loads from it.
initramfs_modules=(virtio_pci virtio_blk ext4)

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
cache="${MERROW_CACHE:-/var/cache/merrow}"
hash=$(sha256sum "$self" | cut -c1-16)
image="$cache/board-image-$hash"

log() { echo "build-image: $*" >&2; }

if [ -f "$image/done" ]; then
    echo "$image"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { log "must run as root (debootstrap, chroot)"; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.board-image.lock"
flock 9
if [ -f "$image/done" ]; then # another run built it meanwhile
    echo "$image"
    exit 0
fi

mirror="${MERROW_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
    # The first plain Debian archive among this machine's apt sources.
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep -oE '(https?|file)://[^ ]+' | grep -vE 'security|updates|backports' | grep -E '/debian/?$' | head -n1 || true)
fi
[ -n "$mirror" ] || { log "no Debian mirror found; set MERROW_DEBIAN_MIRROR"; exit 1; }

# The second stage runs arm64 programs through the kernel's binfmt_misc.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 ||
        update-binfmts --import qemu-aarch64
fi
grep -q enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 || { log "qemu-aarch64 binfmt not enabled"; exit 1; }

# Left by a build that was killed; nobody else builds while the lock is held.
rm -rf --one-file-system "$cache"/.build-*
work=$(mktemp -d "$cache/.build-XXXXXX")
root="$work/root"
cleanup() {
    for m in proc sys dev; do umount -l "$root/$m" 2>/dev/null || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$(date +%s)
log "debootstrap $suite arm64 from $mirror"
# INITRD=No: the kernel package's generic initramfs takes a quarter of an hour
# under user-mode emulation; a small one is made below.
INITRD=No debootstrap --arch=arm64 --variant=minbase --include="$packages" \
    "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 40 "$work/debootstrap.log" >&2
    tail -n 40 "$root/debootstrap/debootstrap.log" >&2 2>/dev/null || true
    exit 1
}
log "debootstrap done after $(($(date +%s) - start)) s"

# No control-socket client programs on the board.
rm -f "$root/usr/sbin/wpa_cli" "$root/usr/sbin/hostapd_cli" \
    "$root/usr/share/man/man8/wpa_cli.8.gz" "$root/usr/share/man/man1/hostapd_cli.1.gz"

kver=$(find "$root/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n1)
printf '%s\n' "${initramfs_modules[@]}" >"$root/etc/initramfs-tools/modules"
cat >"$root/etc/initramfs-tools/conf.d/merrow" <<'EOF'
MODULES=list
COMPRESS=gzip
EOF
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
log "initramfs for $kver"
chroot "$root" update-initramfs -c -k "$kver" >"$work/initramfs.log" 2>&1 || {
    tail -n 40 "$work/initramfs.log" >&2
    exit 1
}
for m in proc sys dev; do umount "$root/$m"; done

# PID 1: mounts the checkout shared in as "src" and hands over to its board
# script, so the board's setup can change without a new image.
cat >"$root/sbin/merrow-init" <<'EOF'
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
EOF
chmod 755 "$root/sbin/merrow-init"
echo board >"$root/etc/hostname"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root/debootstrap"

mkdir -p "$work/image"
cp "$root/boot/vmlinuz-$kver" "$work/image/vmlinuz"
cp "$root/boot/initrd.img-$kver" "$work/image/initrd.img"
size_mb=$(($(du -sm "$root" | cut -f1) * 13 / 10 + 200))
mkfs.ext4 -q -F -L board -d "$root" "$work/image/rootfs.img" "${size_mb}M" >&2
echo "$kver" >"$work/image/kernel-version"
touch "$work/image/done"
rm -rf "$image"
mv "$work/image" "$image"
# Images made from earlier inputs are of no more use.
for old in "$cache"/board-image-*; do
    [ "$old" = "$image" ] || rm -rf "$old"
done
log "image built in $(($(date +%s) - start)) s: $image"
echo "$image"
