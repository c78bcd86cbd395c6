#!/bin/sh
# On the emulated board: the service host's case of the board test program
# (argument 1, a gtest filter), then a run of the service host that writes its
# record, kept with the board's wlan0 address and the installed library for
# the check on the other side (tests/emu/check_records.py).
/mnt/build/tests/emu/emu_board_test --gtest_filter="$1" --gtest_color=no
tests=$?
cat /sys/class/net/wlan0/address >/mnt/out/wlan0-address
cp /usr/lib/quillon/libmerrow.so /mnt/out/installed-libmerrow.so
morve-host --help >/mnt/out/host-help 2>&1
morve-host --record /mnt/out/record.json 1 2 9 4
echo "service host exited $?"
exit "$tests"
