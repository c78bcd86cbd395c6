#!/usr/bin/env bash
# The tests on the emulated arm64 board: each case in a fresh boot of the
# cached image (bench/emu), with the aarch64 build's files shared in; then the
# station over three boards booted for one run each (station), and the line
# over boards that stay up and serve SSH with the packages installed (line,
# tests/emu/line.sh).
#
#   run.sh [--build DIR] [--debs DIR] [CASE...]     (default: every case)
#
# --debs  the arm64 packages the line's boards hold (default: built by
#         bench/emu/board-debs.sh)
#
# Records of each case go to build/emu/CASE (see bench/emu/boot.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/aarch64"
debs=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2" && shift 2 ;;
    --debs) debs=(--debs "$(realpath "$2")") && shift 2 ;;
    *) break ;;
    esac
done
results="$root/build/emu"

# name | board script | its argument | gtest cases that must pass (0: not
# gtest) | time limit on the board | the boot's expected status
cases=(
    "operations|gtest.sh|EmulatedBoard.HasNoControlSocketClientPrograms:EmulatedBoard.OperationsOnTheRealStack|2|300|0"
    "system-log|gtest.sh|EmulatedBoard.SystemLogHoldsTheLibrarysRecordsAtDebugLevel|1|300|0"
    "5g-ap-stopped|gtest.sh|EmulatedBoard.FiveGigahertzAccessPointStoppedFailsTheBandCheck|1|300|0"
    "console|gtest.sh|EmulatedBoard.ConsoleThroughAPipe|1|300|0"
    # Also writes the host's record, checked here against the board.
    "service|service.sh|EmulatedBoard.ServiceHostAtCommandAndFrames|1|300|0"
    # The boot command itself: a job that overruns its limit is stopped, its
    # status says so and the records are still saved.
    "time-limit|hang.sh||0|15|124"
)

wanted=("$@")
selected() {
    [ ${#wanted[@]} -eq 0 ] && return 0
    local w
    for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
    return 1
}

# The record of the service case: the build ID of the library installed on the
# board, read from the file here, and the board's wlan0 address.
service_record_holds() {
    local out=$1 build_id
    [ -f "$out/record.json" ] || { echo "emu: service: no record written" && return 1; }
    build_id=$(readelf -n "$out/installed-libmerrow.so" | sed -n 's/^ *Build ID: *//p')
    [ -n "$build_id" ] || { echo "emu: service: the installed library has no GNU build ID" && return 1; }
    python3 "$root/tests/emu/check_records.py" service --record "$out/record.json" \
        --mac "$out/wlan0-address" --build-id "$build_id" &&
        python3 "$root/tests/support/validate_record.py" "$out/record.json"
}

[ -x "$build/tests/emu/emu_board_test" ] || { echo "run.sh: build $build first (cmake --build --preset aarch64)" >&2 && exit 2; }
image_start=$(date +%s)
bash "$root/bench/emu/build-image.sh" >/dev/null
echo "emu: image ready after $(($(date +%s) - image_start)) s"

# One boot case, its verdict line in $out/verdict (its records beside it).
run_case() {
    local name=$1 script=$2 arg=$3 passes=$4 limit=$5 expected=$6
    local out="$results/$name" start rc=0 verdict=ok record
    start=$(date +%s)
    bash "$root/bench/emu/boot.sh" --build "$build" --out "$out" --time-limit "$limit" \
        "$root/tests/emu/$script" ${arg:+"$arg"} 2>/dev/null || rc=$?
    if [ "$rc" -ne "$expected" ]; then
        verdict="board status $(cat "$out/status" 2>/dev/null || echo none), expected $expected"
    elif [ "$passes" -gt 0 ] && ! grep -qE "^\[  PASSED  \] $passes tests?\.$" "$out/output"; then
        verdict="expected $passes passing cases"
    elif [ "$name" = service ] && ! service_record_holds "$out"; then
        verdict="the service host's record does not name this board and library"
    elif [ "$script" = hang.sh ] && { ! grep -qx 'job started' "$out/output" || grep -q 'not stopped' "$out/output"; }; then
        verdict="the job was not started and stopped"
    fi
    for record in syslog kernel.log; do
        [ -s "$out/$record" ] || verdict="no $record saved"
    done
    echo "$verdict ($(($(date +%s) - start)) s)" >"$out/verdict"
}

# A board keeps about one core busy (its boot and its tests mostly wait), so
# the cases boot side by side, one per core (MERROW_EMU_JOBS), each in a
# fresh snapshot of the image.
jobs=${MERROW_EMU_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] || jobs=1
failed=()
ran=0
names=()
for c in "${cases[@]}"; do
    IFS='|' read -r name script arg passes limit expected <<<"$c"
    selected "$name" || continue
    ran=$((ran + 1))
    names+=("$name")
    mkdir -p "$results/$name"
    rm -f "$results/$name/verdict"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_case "$name" "$script" "$arg" "$passes" "$limit" "$expected" &
done
wait
for name in "${names[@]}"; do
    out="$results/$name"
    verdict=$(cat "$out/verdict" 2>/dev/null || echo "no verdict (the case did not finish)")
    echo "emu: $name: $verdict"
    if [ "${verdict%% (*}" != ok ]; then
        failed+=("$name")
        echo "--- $out/output"
        tail -n 80 "$out/output" 2>/dev/null || true
        echo "--- $out/console.log"
        tail -n 30 "$out/console.log" 2>/dev/null || true
    fi
done
# The station over three boards booted side by side.
if selected station; then
    ran=$((ran + 1))
    start=$(date +%s)
    rc=0
    bash "$root/tests/emu/station.sh" --build "$build" --out "$results/station" || rc=$?
    case $rc in
    0) verdict=ok ;;
    77) verdict="skipped: no station program built" ;;
    *) verdict="failed (records in $results/station)" && failed+=(station) ;;
    esac
    echo "emu: station: $verdict ($(($(date +%s) - start)) s)"
fi
# The line over SSH: boards that stay up, three rounds and their faults.
if selected line; then
    ran=$((ran + 1))
    start=$(date +%s)
    rc=0
    bash "$root/tests/emu/line.sh" "${debs[@]}" --out "$results/line" || rc=$?
    case $rc in
    0) verdict=ok ;;
    77) verdict="skipped: no station program built" ;;
    *) verdict="failed (records in $results/line)" && failed+=(line) ;;
    esac
    echo "emu: line: $verdict ($(($(date +%s) - start)) s)"
fi
[ "$ran" -gt 0 ] || { echo "emu: no such case: ${wanted[*]}" >&2 && exit 2; }
if [ ${#failed[@]} -gt 0 ]; then
    echo "emu: failed: ${failed[*]}"
    exit 1
fi
echo "emu: all $ran cases passed"
