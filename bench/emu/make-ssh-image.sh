#!/usr/bin/env bash
# The image of a serving board (bench/emu/serve.sh), as a line's image holds
# the release: the root of build-root.sh, the board's own PID 1
# (board/serve-init.sh), sshd that takes one key and no password, and the
# merrow packages installed with dpkg from the project's arm64 .deb files.
#
#   make-ssh-image.sh --debs DIR [--out DIR]
#
# --debs  a directory with merrow_*_arm64.deb and merrow-host_*_arm64.deb
# --out   where images are kept (default build/emu/images)
#
# Makes OUT/ssh-image-<hash of the packages and the board's files> once and
# prints it: rootfs.img with the packages, rootfs-bare.img the same image
# without them, vmlinuz, initrd.img. Host keys are not in the image: each
# board is handed its own before it boots.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root_dir="$(cd "$here/../.." && pwd)"
debs=""
out="$root_dir/build/emu/images"
while [ $# -gt 0 ]; do
    case "$1" in
    --debs) debs="$2" && shift 2 ;;
    --out) out="$2" && shift 2 ;;
    *) echo "make-ssh-image.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
log() { echo "make-ssh-image: $*" >&2; }
[ -n "$debs" ] || { log "no --debs DIR"; exit 2; }
[ "$(id -u)" -eq 0 ] || { log "must run as root (chroot)"; exit 1; }
packages=()
for name in merrow merrow-host; do
    deb=$(find "$debs" -maxdepth 1 -name "${name}_*_arm64.deb" | sort | tail -n1)
    [ -n "$deb" ] || { log "no ${name}_*_arm64.deb in $debs"; exit 1; }
    packages+=("$deb")
done

base="$(bash "$here/build-root.sh")"
board_files=("$here/make-ssh-image.sh" "$here/board/serve-init.sh" "$here/board/radios.sh"
    "$here/board/board-ap" "$here/air"/*/*)
key=$( (
    echo "$base"
    sha256sum "${packages[@]}" "${board_files[@]}" | cut -c1-64
) | sha256sum | cut -c1-16)
image="$out/ssh-image-$key"
if [ -f "$image/done" ]; then
    echo "$image"
    exit 0
fi
mkdir -p "$out"
work=$(mktemp -d "$out/.work-XXXXXX")
root="$work/root"
cleanup() {
    umount -l "$root/proc" 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
start=$(date +%s)
cp -a "$base/root" "$root"

install -m 755 "$here/board/serve-init.sh" "$root/sbin/merrow-init"
install -m 755 "$here/board/board-ap" "$root/usr/local/sbin/board-ap"
mkdir -p "$root/usr/local/share/merrow-board"
install -m 644 "$here/board/radios.sh" "$root/usr/local/share/merrow-board/radios.sh"
cp -r "$here/air" "$root/usr/local/share/merrow-board/air"
# Read before the rest of sshd_config: the first value of a keyword holds.
cat >"$root/etc/ssh/sshd_config.d/merrow.conf" <<'EOF'
# The station logs in as root with its own key, and with nothing else.
HostKey /etc/ssh/ssh_host_ed25519_key
AllowUsers root
PermitRootLogin prohibit-password
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitEmptyPasswords no
AuthorizedKeysFile .ssh/authorized_keys
UseDNS no
EOF

image_size() { echo $(($(du -sm "$1" | cut -f1) * 13 / 10 + 200)); }
mkfs_image() { # FILE
    mkfs.ext4 -q -F -L board -d "$root" "$1" "$(image_size "$root")M" >>"$work/mkfs.log" 2>&1 ||
        { cat "$work/mkfs.log" >&2; exit 1; }
}
mkdir -p "$work/image"
mkfs_image "$work/image/rootfs-bare.img"

mkdir -p "$root/tmp/debs"
cp "${packages[@]}" "$root/tmp/debs/"
mount -t proc proc "$root/proc"
chroot "$root" sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/dpkg.log" 2>&1 || {
    tail -n 40 "$work/dpkg.log" >&2
    exit 1
}
# shellcheck disable=SC2016 # dpkg-query's own fields
chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}\n' merrow merrow-host >"$work/image/packages"
umount "$root/proc"
rm -rf "$root/tmp/debs"
grep -c ' install ok installed$' "$work/image/packages" | grep -qx 2 ||
    { log "packages not installed: $(cat "$work/image/packages")"; exit 1; }
mkfs_image "$work/image/rootfs.img"

cp "$base/vmlinuz" "$base/initrd.img" "$work/image/"
touch "$work/image/done"
mv "$work/image" "$image"
for old in "$out"/ssh-image-*; do
    [ "$old" = "$image" ] || rm -rf --one-file-system "$old"
done
log "image made in $(($(date +%s) - start)) s: $image"
echo "$image"
