#!/bin/sh
# On the emulated board: the service host's case of the board test program
# (argument 1, a gtest filter), which leaves the host's record in the out
# directory; the board's wlan0 address and the installed library are kept
# beside it for the check on the other side (tests/emu/check_records.py).
cat /sys/class/net/wlan0/address >/mnt/out/wlan0-address
cp /usr/lib/quillon/libmerrow.so /mnt/out/installed-libmerrow.so
exec /mnt/build/tests/emu/emu_board_test --gtest_filter="$1" --gtest_color=no
