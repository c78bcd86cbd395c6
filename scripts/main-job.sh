#!/usr/bin/env bash
# The main job: the bench test as a production line runs it. On a freshly
# simulated board, the plug-in host loads the library as the engineering
# service does and sends the commands of morve_host/line_test.commands:
# "AT+WIFITEST" (a whole run), then one diagnostic frame per step (open, scan,
# the listings, band check, close). It ends with the verdict and the access
# points seen; the exit status is the verdict.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"
cmake --preset native >/dev/null
cmake --build --preset native --target merrow morve-host board_tools
mapfile -t commands <morve_host/line_test.commands
exec build/native/bench/board/board-run --lib build/native/libmerrow.so -- \
    build/native/morve_host/morve-host "${commands[@]}"
