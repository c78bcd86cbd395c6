#!/usr/bin/env bash
# soak.sh [CYCLES]: the soak test on a fresh simulated board with CYCLES
# open-scan-show-close cycles (default 1000, about three seconds each).
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"
cycles=${1:-1000}
cmake --preset native >/dev/null
cmake --build --preset native --target merrow soak_test board_tools
exec build/native/bench/board/board-run --lib build/native/libmerrow.so -- \
    env GLIBC_TUNABLES=glibc.malloc.tcache_count=0 MERROW_SOAK_CYCLES="$cycles" \
    build/native/tests/soak/soak_test
