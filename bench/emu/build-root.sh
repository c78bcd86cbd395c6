#!/usr/bin/env bash
# The root file system both emulated boards start from, the one-run board
# (build-image.sh) and the boards serving SSH (make-ssh-image.sh), made once per
# machine from Debian's arm64 packages: the radio's tools, the distribution's
# daemon and hostapd without their command-line clients, openssh-server with
# no host key, and the kernel and a small initramfs beside it. In
# ${MERROW_CACHE:-/var/cache/merrow}/board-root-<hash of this script>. One
# debootstrap for both, since under user-mode emulation it is most of an
# image's making. Prints that directory.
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
base="$cache/board-root-$hash"

log() { echo "build-root: $*" >&2; }

if [ -f "$base/done" ]; then
    echo "$base"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { log "must run as root (debootstrap, chroot)"; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.board-root.lock"
flock 9
if [ -f "$base/done" ]; then
    echo "$base"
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
    update-binfmts --enable qemu-aarch64 || update-binfmts --import qemu-aarch64
fi
grep -q enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 || { log "qemu-aarch64 binfmt not enabled"; exit 1; }

# Left by a build that was killed; nobody else builds while the lock is held.
rm -rf --one-file-system "$cache"/.root-*
work=$(mktemp -d "$cache/.root-XXXXXX")
root="$work/base/root"
mkdir -p "$work/base"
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
# A serving board gets a host key of its own before it boots: none is shared.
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
# Roots made from earlier inputs, under this name or the serving boards' old one.
for old in "$cache"/board-root-* "$cache"/board-ssh-base-*; do
    [ "$old" = "$base" ] || rm -rf --one-file-system "$old"
done
log "root built in $(($(date +%s) - start)) s: $base"
echo "$base"
