#!/usr/bin/env bash
# The whole test suite: every test natively, static checks, every test again
# under the address and undefined-behaviour sanitizers, for the 64-bit ARM
# board under qemu-aarch64, and on the emulated arm64 board with the kernel's
# Wi-Fi stack (bench/emu). Usage: test.sh [native|lint|asan|aarch64|emu]...
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native lint asan aarch64 emu)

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

build_aarch64() {
    # The board's tools (daemon stand-in, log listener) are host programs.
    [ -x build/native/bench/board/board-run ] || { cmake --preset native && cmake --build --preset native; }
    cmake --preset aarch64
    cmake --build --preset aarch64
}

run_aarch64() {
    build_aarch64
    ctest --preset aarch64
}

run_emu() {
    merrow_setup_emu
    build_aarch64
    bash tests/emu/run.sh
}

run_lint() {
    [ -f build/native/compile_commands.json ] || cmake --preset native
    bash scripts/lint.sh build/native
}

for t in "${targets[@]}"; do
    echo "=== $t"
    "run_$t"
done
