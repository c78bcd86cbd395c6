#!/usr/bin/env bash
# The benchmark: wall and CPU time of the test operations on simulated boards
# (daemon stand-in answering at once, results event without delay), heap
# allocations, peak memory, the board library's size and the micro-benchmarks,
# printed as one table with the targets; then the station over 1, 4 and 16
# simulated boards at once (boards per hour, the station's own CPU per board),
# its cost per attempt over ssh against a local command and 16 boards over ssh
# at once against one, the station's database (records stored per second on SQLite and on a private
# PostgreSQL, the report's data from 100 000 records) and the report of a
# line's day built from 100 000 records. A measurement, not a test.
# Usage: bench.sh [--runs N] [--micro-min-time SECONDS]   (defaults: 5, 0.5)
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

cmake --preset native >/dev/null
targets=(merrow wifi_test_cli morve-host board_tools perf_probe perf_board perf_micro perf_micro_quiet perf_bench
    perf_station perf_ssh perf_storage perf_report merrow-station)
station="$PWD/build/native/station/merrow-station"
cmake --build --preset native --target "${targets[@]}" >/dev/null

# The board's library: loaded size with the loader's default segment alignment.
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 --target merrow >/dev/null
aarch64-linux-gnu-strip -o build/aarch64/libmerrow.stripped.so build/aarch64/libmerrow.so

work=build/native/bench/perf/results
mkdir -p "$work"
status=0
build/native/bench/perf/perf_bench --build "$PWD/build/native" \
    --board-lib build/aarch64/libmerrow.stripped.so \
    --console "$PWD/build/native/console/wifi_test_cli" \
    --service-host "$PWD/build/native/morve_host/morve-host" \
    --scenario "$PWD/bench/perf/no_delay.json" --work "$PWD/$work" "$@" || status=$?

# Three batches per size, fewer when fewer rounds were asked for (a smoke run).
station_runs=3
while [ $# -gt 0 ]; do
    [ "$1" = --runs ] && [ "$2" -lt "$station_runs" ] && station_runs=$2
    shift
done
build/native/bench/perf/perf_station --station "$station" \
    --board-run "$PWD/build/native/bench/board/board-run" --lib "$PWD/build/native/libmerrow.so" \
    --service-host "$PWD/build/native/morve_host/morve-host" \
    --scenario "$PWD/bench/perf/no_delay.json" --work "$PWD/$work/station" \
    --runs "$station_runs" || status=$?

# The station over ssh (needs root and sshd: network namespaces of its own).
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/sshd ]; then
    build/native/bench/perf/perf_ssh --station "$station" \
        --board-run "$PWD/build/native/bench/board/board-run" --lib "$PWD/build/native/libmerrow.so" \
        --service-host "$PWD/build/native/morve_host/morve-host" \
        --scenario "$PWD/bench/perf/no_delay.json" --ssh-boards "$PWD/bench/ssh/ssh-boards.sh" \
        --work "$PWD/$work/ssh" --runs "$station_runs" || status=$?
else
    echo "bench.sh: the station over ssh not measured (needs root and /usr/sbin/sshd)" >&2
fi

# MERROW_REPORT_RECORDS: fewer records for a quick round.
build/native/bench/perf/perf_storage --work "$PWD/$work/storage" \
    --postgres-server "$PWD/bench/postgres/server.sh" \
    --report-records "${MERROW_REPORT_RECORDS:-100000}" || status=$?
build/native/bench/perf/perf_report --records "${MERROW_REPORT_RECORDS:-100000}" \
    --work "$PWD/$work/report" || status=$?
exit "$status"
