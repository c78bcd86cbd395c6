#!/usr/bin/env bash
# Boots the emulated arm64 board and runs one script on it as root.
#
#   boot.sh [--build DIR] [--out DIR] [--time-limit SECONDS] [--air NAME]
#           [--job-file FILE]... SCRIPT [ARGS...]
#
# --build     the aarch64 build tree shared in (default build/aarch64): its
#             libmerrow.so and programs are installed on the board
# --out       where the records go (default: a new directory under /tmp)
# --time-limit  for the script on the board (default 600 s)
# --image     a board image directory (default: bench/emu/build-image.sh's,
#             built first when missing)
# --air       the access points on the board's air: a directory of
#             bench/emu/air (default today: bench-24 and bench-5g; crowded:
#             26 on both bands; 2ghz_only: two on 2.4 GHz)
# --job-file  a file the script needs, at /mnt/job/ and its base name on the
#             board
#
# Records in the out directory: output (the script's standard output and
# error), status (its exit status, or the reason the board did not run it),
# syslog (the board's system log), kernel.log, hostapd-*.log, console.log
# (the board's serial console). Exits with the script's status; 124 when the
# board ran out of time, 125 when it did not run the script.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build/aarch64"
out=""
limit=600
image=""
air=today
job_files=()

while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2" && shift 2 ;;
    --out) out="$2" && shift 2 ;;
    --time-limit) limit="$2" && shift 2 ;;
    --image) image="$2" && shift 2 ;;
    --air) air="$2" && shift 2 ;;
    --job-file) job_files+=("$2") && shift 2 ;;
    --) shift && break ;;
    -*) echo "boot.sh: unknown option $1" >&2 && exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { sed -n '2,23s/^# \{0,1\}//p' "$0" >&2 && exit 2; }
script="$1"
shift
[ -f "$script" ] || { echo "boot.sh: no script $script" >&2 && exit 2; }
case "$air" in
'' | */* | .*) echo "boot.sh: bad air name $air" >&2 && exit 2 ;;
esac
[ -d "$here/air/$air" ] || { echo "boot.sh: no air $air in $here/air" >&2 && exit 2; }
for f in "${job_files[@]}"; do
    [ -f "$f" ] || { echo "boot.sh: no job file $f" >&2 && exit 2; }
done
[ -f "$build/libmerrow.so" ] || { echo "boot.sh: no libmerrow.so in $build" >&2 && exit 2; }
build="$(cd "$build" && pwd)"

[ -n "$image" ] || image="$(bash "$here/build-image.sh")"
[ -f "$image/done" ] || { echo "boot.sh: no board image in $image" >&2 && exit 2; }

if [ -z "$out" ]; then
    out="$(mktemp -d /tmp/merrow-board-XXXXXX)"
else
    mkdir -p "$out"
    out="$(cd "$out" && pwd)"
    rm -f "$out"/{output,status,syslog,kernel.log,console.log,hostapd-*.log}
fi
job="$(mktemp -d /tmp/merrow-job-XXXXXX)"
cp "$script" "$job/script"
echo "$air" >"$job/air"
for f in "${job_files[@]}"; do cp "$f" "$job/"; done
: >"$job/args"
for a in "$@"; do printf '%s\n' "$a" >>"$job/args"; done
echo "$limit" >"$job/limit"

qemu_pid=""
# shellcheck disable=SC2317 # run by the traps
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -TERM "$qemu_pid" 2>/dev/null || true
        sleep 1
        kill -KILL "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$job"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

share() { # TAG DIR [readonly]
    echo -fsdev "local,id=$1,path=$2,security_model=none${3:+,readonly=on}" \
        -device "virtio-9p-pci,fsdev=$1,mount_tag=$1"
}

start=$(date +%s)
# shellcheck disable=SC2046 # share() gives whole arguments without blanks
qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on -smp 2 -m 1024 \
    -nodefaults -display none -no-reboot \
    -serial "file:$out/console.log" \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyAMA0 quiet panic=-1 init=/sbin/merrow-init" \
    -drive "file=$image/rootfs.img,format=raw,if=none,id=root,snapshot=on" \
    -device virtio-blk-pci,drive=root \
    $(share src "$root" ro) $(share build "$build" ro) $(share job "$job" ro) $(share out "$out") &
qemu_pid=$!

# Booting and setting up the board takes well under a minute; leave room.
deadline=$((start + limit + 180))
timed_out=0
while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
        timed_out=1
        kill -TERM "$qemu_pid" 2>/dev/null || true
        break
    fi
    sleep 1
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""

status="$(cat "$out/status" 2>/dev/null || true)"
echo "board: $(($(date +%s) - start)) s, status ${status:-none}, records in $out" >&2
if [ "$timed_out" -eq 1 ]; then
    echo "board: out of time" >"$out/status"
    exit 124
fi
case "$status" in
'' | *[!0-9]*) exit 125 ;;
*) exit "$status" ;;
esac
