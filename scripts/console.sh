#!/usr/bin/env bash
# The test console on a freshly simulated board, for pressing the keys by hand:
# Enter, then 1 (open), 2 (scan), 3 and 5 to 8 (listings), 9 (band check),
# 4 (close), h (menu), q (leave; the board goes away with the console).
# WPA_STANDIN_SCENARIO picks what the daemon stand-in reports (bench/scenarios).
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"
cmake --preset native >/dev/null
cmake --build --preset native --target merrow wifi_test_cli board_tools
exec build/native/bench/board/board-run --lib build/native/libmerrow.so -- build/native/console/wifi_test_cli
