#!/bin/sh
# On the emulated board: runs the board test program's cases named by a
# gtest filter (argument 1).
exec /mnt/build/tests/emu/emu_board_test --gtest_filter="$1" --gtest_color=no
