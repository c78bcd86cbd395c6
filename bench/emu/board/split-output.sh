#!/bin/sh
# On the emulated board: runs the command given with its standard output and
# error in two files of the out directory, so that bench/emu/station-board.sh
# can pass the output on as it comes and keep the errors apart. Line buffered,
# so each line reaches the other side when it is written.
#
# With --start-daemon first, the daemon is started before the command as the
# board's own system would start it (the library's command line), and its
# control socket awaited: the open gives a daemon it starts a fixed 2 s, which
# boards booting side by side on few cores may not meet.
if [ "${1:-}" = --start-daemon ]; then
    shift
    wpa_supplicant -s -dd -Dnl80211 -iwlan0 -C /var/run/wpa_supplicant/ </dev/null >/dev/null 2>&1 &
    i=0
    until [ -S /var/run/wpa_supplicant/wlan0 ]; do
        [ $i -lt 600 ] || { echo "the daemon made no control socket" >/mnt/out/stderr && exit 3; }
        sleep 0.1
        i=$((i + 1))
    done
fi
exec stdbuf -oL -eL "$@" >/mnt/out/stdout 2>/mnt/out/stderr
