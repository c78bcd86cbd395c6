#!/usr/bin/env bash
# The whole test suite: every test natively, static checks, every test again
# under the address and undefined-behaviour sanitizers, for the 64-bit ARM
# board under qemu-aarch64, the board's Debian packages (built twice to the
# same bytes, inspected, their programs run on the simulated board), and on the
# emulated arm64 board with the kernel's Wi-Fi stack (bench/emu); then the
# hardening runs: the board tests of the library under valgrind's memcheck, and
# each fuzz target for a minute (FUZZ_SECONDS).
# Usage: test.sh [native|lint|asan|aarch64|package|emu|memcheck|fuzz|bench-smoke]...
# bench-smoke (not part of the default run) makes one short benchmark round to
# show the benchmark still runs; its figures pass or fail nothing.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native lint asan aarch64 package emu memcheck fuzz)

# ctest with a preset; when tests fail, the last lines of each failed test's
# own output are kept for the end of the run, where a log cut to its tail
# still says why.
run_ctest() {
    local preset=$1 dir=$2 status=0 name
    local failed_list=$dir/Testing/Temporary/LastTestsFailed.log
    local log=$dir/Testing/Temporary/LastTest.log
    rm -f "$failed_list" # an earlier run's
    ctest --preset "$preset" || status=$?
    [ "$status" -ne 0 ] || return 0
    if [ -f "$failed_list" ] && [ -f "$log" ]; then
        head -n 3 "$failed_list" | while IFS=: read -r _ name; do
            awk -v name="$name" -v keep=15 '
                !found && index($0, " Testing: ") && substr($0, index($0, " Testing: ") + 10) == name { found = 1; next }
                !found { next }
                $0 == "Output:" { getline; out = 1; next }
                $0 == "<end of output>" { out = 0; next }
                out { line[n++ % keep] = $0; next }
                /^Test time = / {
                    sub(/^Test time = */, "")
                    print "--- " name " (ran " $0 "; the end of its output)"
                    for (i = (n > keep ? n - keep : 0); i < n; i++) print line[i % keep]
                    exit
                }' "$log"
        done >>"$failed_output"
    fi
    return "$status"
}

run_native() {
    cmake --preset native
    cmake --build --preset native
    run_ctest native build/native
}

run_asan() {
    cmake --preset asan
    cmake --build --preset asan
    run_ctest asan build/asan
}

build_aarch64() {
    # The board's tools (daemon stand-in, log listener) are host programs: the
    # cross build makes them with the build machine's compiler itself.
    cmake --preset aarch64
    cmake --build --preset aarch64
}

run_aarch64() {
    build_aarch64
    run_ctest aarch64 build/aarch64
    # A board integrator's build: the toolchain file and nothing else.
    cmake -S . -B build/aarch64-deliverables -G Ninja -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
    cmake --build build/aarch64-deliverables
    local file
    for file in libmerrow.so console/wifi_test_cli morve_host/morve-host; do
        readelf -h "build/aarch64-deliverables/$file" | grep -q 'Machine: *AArch64' ||
            { echo "aarch64: the integrator's build made no aarch64 $file" >&2; return 1; }
    done
}

run_package() {
    # The installed programs run on the simulated board, a host tool.
    [ -x build/native/bench/board/board-run ] || cmake --preset native
    cmake --build --preset native --target board_tools
    bash scripts/package.sh build/package
    bash tests/package/check_packages.sh build/package/debs build/native/bench/board/board-run
}

run_emu() {
    merrow_setup_emu
    build_aarch64
    # The station that tests the emulated boards side by side runs here.
    cmake --preset native >/dev/null
    if cmake --build --preset native --target help | grep -q '^merrow-station:'; then
        cmake --build --preset native --target merrow-station
    fi
    # The line's boards hold the arm64 packages: those of this run's package
    # step when it came first, else the emu step builds them itself.
    local t debs=()
    for t in "${targets[@]}"; do
        [ "$t" = emu ] && break
        [ "$t" = package ] && debs=(--debs build/package/debs)
    done
    bash tests/emu/run.sh "${debs[@]}"
}

run_lint() {
    [ -f build/native/compile_commands.json ] || cmake --preset native
    bash scripts/lint.sh build/native
}

run_memcheck() {
    # The native build's own binaries, its board tests under valgrind.
    cmake --preset native
    cmake --build --preset native
    run_ctest memcheck build/native
}

run_fuzz() {
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
}

run_bench-smoke() {
    MERROW_REPORT_RECORDS=2000 bash scripts/bench.sh --runs 1 --micro-min-time 0.01
}

for t in "${targets[@]}"; do
    declare -F "run_$t" >/dev/null || { echo "test.sh: no step $t" >&2; exit 2; }
done
# Seconds of processor time (user and system) of every child finished so far,
# in $cpu_now: a step's share says what it costs on a machine with fewer cores.
# times runs in this shell itself, since a subshell starts its count at zero.
cpu_file=$(mktemp)
failed_output=$(mktemp)
trap 'rm -f "$cpu_file" "$failed_output"' EXIT
children_cpu() {
    times >"$cpu_file"
    cpu_now=$(tail -n 1 "$cpu_file" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); n += p[1] * 60 + p[2] }
        printf "%d", n }')
}
# Each step's wall time and processor time, in a closing summary also when a
# step fails (the run stops at the first that fails, as it always has).
summary=()
run_start=$(date +%s)
failed=
for t in "${targets[@]}"; do
    echo "=== $t"
    start=$(date +%s)
    children_cpu
    cpu_start=$cpu_now
    set +e
    (
        set -e
        "run_$t"
    )
    status=$?
    set -e
    took=$(($(date +%s) - start))
    children_cpu
    cpu=$((cpu_now - cpu_start))
    summary+=("$(printf '%-12s %4d:%02d  %5d:%02d  %s' "$t" $((took / 60)) $((took % 60)) \
        $((cpu / 60)) $((cpu % 60)) "$([ "$status" -eq 0 ] && echo ok || echo "FAILED (status $status)")")")
    if [ "$status" -ne 0 ]; then
        failed=$t
        break
    fi
done
took=$(($(date +%s) - run_start))
children_cpu
cpu=$cpu_now
summary+=("$(printf '%-12s %4d:%02d  %5d:%02d' all $((took / 60)) $((took % 60)) $((cpu / 60)) $((cpu % 60)))")
echo "=== summary (minutes:seconds of wall time, then of processor time)"
printf '%s\n' "${summary[@]}"
if [ -n "$failed" ]; then
    cat "$failed_output"
    echo "=== $failed failed"
    exit 1
fi
