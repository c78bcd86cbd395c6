#!/usr/bin/env bash
# The whole test suite: every test natively, static checks, every test again
# under the address and undefined-behaviour sanitizers, and for the 64-bit ARM
# board under qemu-aarch64. Usage: test.sh [native|lint|asan|aarch64|bench-smoke]...
# bench-smoke (not part of the default run) makes one short benchmark round to
# show the benchmark still runs; its figures pass or fail nothing.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native lint asan aarch64)

run_native() {
    cmake --preset native
    cmake --build --preset native
    ctest --preset native
}

run_asan() {
    cmake --preset asan
    cmake --build --preset asan
    ctest --preset asan
}

run_aarch64() {
    # The board's tools (daemon stand-in, log listener) are host programs.
    [ -x build/native/bench/board/board-run ] || { cmake --preset native && cmake --build --preset native; }
    cmake --preset aarch64
    cmake --build --preset aarch64
    ctest --preset aarch64
}

run_lint() {
    [ -f build/native/compile_commands.json ] || cmake --preset native
    bash scripts/lint.sh build/native
}

run_bench-smoke() {
    bash scripts/bench.sh --runs 1 --micro-min-time 0.01
}

for t in "${targets[@]}"; do
    echo "=== $t"
    "run_$t"
done
