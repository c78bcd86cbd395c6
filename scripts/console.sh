#!/usr/bin/env bash
# The test console on a freshly simulated board, for pressing the keys by hand:
# Enter, then 1 (open), 2 (scan), 3 and 5 to 8 (listings), 9 (band check),
# 4 (close), h (menu), q (leave; the board goes away with the console).
# WPA_STANDIN_SCENARIO picks what the daemon stand-in reports (bench/scenarios).
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"
# The build's own lines ("ninja: no work to do.") would sit above the menu:
# they are shown only when the build fails.
if ! build_log=$({ cmake --preset native && cmake --build --preset native --target merrow wifi_test_cli board_tools; } 2>&1); then
    printf '%s\n' "$build_log" >&2
    exit 1
fi
exec build/native/bench/board/board-run --lib build/native/libmerrow.so -- build/native/console/wifi_test_cli
