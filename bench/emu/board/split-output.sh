#!/bin/sh
# On the emulated board: runs the command given with its standard output and
# error in two files of the out directory, so that bench/emu/station-board.sh
# can pass the output on as it comes and keep the errors apart. Line buffered,
# so each line reaches the other side when it is written.
exec stdbuf -oL -eL "$@" >/mnt/out/stdout 2>/mnt/out/stderr
