#!/usr/bin/env bash
# The root file system the serving boards' images start from (see
# make-ssh-image.sh), made once per machine from Debian's arm64 packages: the
# board image's packages and openssh-server, no host keys, with the kernel and
# a small initramfs beside it. In ${MERROW_CACHE:-/var/cache/merrow}/
# board-ssh-base-<hash of this script>, a directory of its own, so the one-run
# board image (build-image.sh) is never touched. Prints that directory.
#
# The Debian mirror is taken from MERROW_DEBIAN_MIRROR, or else from this
# machine's own apt sources.
set -euo pipefail

suite=bookworm
packages=linux-image-arm64,kmod,busybox,iproute2,procps,psmisc,iw,rfkill,net-tools,wireless-regdb,hostapd,wpasupplicant,openssh-server
initramfs_modules=(virtio_pci virtio_blk ext4)

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
cache="${MERROW_CACHE:-/var/cache/merrow}"
hash=$(sha256sum "$self" | cut -c1-16)
base="$cache/board-ssh-base-$hash"

log() { echo "build-ssh-base: $*" >&2; }

if [ -f "$base/done" ]; then
    echo "$base"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { log "must run as root (debootstrap, chroot)"; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.board-ssh-base.lock"
flock 9
if [ -f "$base/done" ]; then
    echo "$base"
    exit 0
fi

mirror="${MERROW_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep -oE '(https?|file)://[^ ]+' | grep -vE 'security|updates|backports' | grep -E '/debian/?$' | head -n1 || true)
fi
[ -n "$mirror" ] || { log "no Debian mirror found; set MERROW_DEBIAN_MIRROR"; exit 1; }

if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 || update-binfmts --import qemu-aarch64
fi
grep -q enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 || { log "qemu-aarch64 binfmt not enabled"; exit 1; }

# Work directories of this script only (build-image.sh clears its own .build-*).
rm -rf --one-file-system "$cache"/.ssh-base-*
work=$(mktemp -d "$cache/.ssh-base-XXXXXX")
root="$work/base/root"
mkdir -p "$work/base"
cleanup() {
    for m in proc sys dev; do umount -l "$root/$m" 2>/dev/null || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$(date +%s)
log "debootstrap $suite arm64 from $mirror"
INITRD=No debootstrap --arch=arm64 --variant=minbase --include="$packages" \
    "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 40 "$work/debootstrap.log" >&2
    tail -n 40 "$root/debootstrap/debootstrap.log" >&2 2>/dev/null || true
    exit 1
}
log "debootstrap done after $(($(date +%s) - start)) s"

rm -f "$root/usr/sbin/wpa_cli" "$root/usr/sbin/hostapd_cli" \
    "$root/usr/share/man/man8/wpa_cli.8.gz" "$root/usr/share/man/man1/hostapd_cli.1.gz"
# Each board gets a host key of its own before it boots: none is shared.
rm -f "$root"/etc/ssh/ssh_host_*

kver=$(find "$root/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n1)
printf '%s\n' "${initramfs_modules[@]}" >"$root/etc/initramfs-tools/modules"
printf 'MODULES=list\nCOMPRESS=gzip\n' >"$root/etc/initramfs-tools/conf.d/merrow"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
log "initramfs for $kver"
chroot "$root" update-initramfs -c -k "$kver" >"$work/initramfs.log" 2>&1 || {
    tail -n 40 "$work/initramfs.log" >&2
    exit 1
}
for m in proc sys dev; do umount "$root/$m"; done
echo board >"$root/etc/hostname"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root/debootstrap"

cp "$root/boot/vmlinuz-$kver" "$work/base/vmlinuz"
cp "$root/boot/initrd.img-$kver" "$work/base/initrd.img"
echo "$kver" >"$work/base/kernel-version"
touch "$work/base/done"
rm -rf "$base"
mv "$work/base" "$base"
for old in "$cache"/board-ssh-base-*; do
    [ "$old" = "$base" ] || rm -rf --one-file-system "$old"
done
log "base built in $(($(date +%s) - start)) s: $base"
echo "$base"
