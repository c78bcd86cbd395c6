#!/usr/bin/env bash
# The main job: build the library for this machine and run the bench test on a
# freshly simulated board (radio up, daemon link, scan, radio down).
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"
cmake --preset native >/dev/null
cmake --build --preset native --target merrow bench_job board_tools
exec build/native/bench/board/board-run --lib build/native/libmerrow.so -- build/native/bench/job/bench_job
