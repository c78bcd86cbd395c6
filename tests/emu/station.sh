#!/usr/bin/env bash
# The station over emulated boards: three arm64 boards booted side by side as
# one station's boards, each with air of its own (bench/emu/air), tested by
# merrow-station into a SQLite database; then each board's record is checked.
#
#   station.sh [--build DIR] [--station PROGRAM] [--out DIR]
#
# --build    the aarch64 build tree the boards run (default build/aarch64)
# --station  the station program (default build/native/station/merrow-station)
# --out      where the station file, the database and the records go
#            (default build/emu/station)
#
# Exits 0 when every board ended as expected, 1 when one did not, 77 when
# there is no station program to run (nothing was tested).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/aarch64"
station="$root/build/native/station/merrow-station"
out="$root/build/emu/station"
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2" && shift 2 ;;
    --station) station="$2" && shift 2 ;;
    --out) out="$2" && shift 2 ;;
    *) echo "station.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
if [ ! -x "$station" ]; then
    echo "station.sh: no station program at $station: the station case is not run" >&2
    exit 77
fi
build="$(cd "$build" && pwd)"
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# Only a band that every board's air has: the 5 GHz verdict is left to the
# board's own band check.
cat >"$out/limits.toml" <<'EOF'
[bands]
required = ["2.4"]
EOF

# Each board keeps its boot records under $out/boards/BOARD. Its daemon is
# started before the host, as the board's system would: three boots side by
# side on two cores can miss the open's fixed wait for a daemon it starts.
cat >"$out/station.toml" <<EOF
station = "emu-1"
limits = "limits.toml"
parallel = 3
timeout_s = 600
retries = 0
database = "sqlite:line.db"
command = ["bash", "$root/bench/emu/station-board.sh", "--air", "{air}", "--build", "$build",
           "--out", "$out/boards/{board}", "--time-limit", "300", "--start-daemon", "--",
           "morve-host", "--json", "--station", "{station}", "--board-id", "{board}",
           "--run-id", "{run_id}", "--attempt", "{attempt}", "--limits", "{limits}", "1", "2", "8", "9", "4"]

[[board]]
id = "emu-crowded"
air = "crowded"

[[board]]
id = "emu-2ghz-only"
air = "2ghz_only"

[[board]]
id = "emu-today"
air = "today"
EOF

# One board fails its band check: the station's status is 1.
rc=0
"$station" run "$out/station.toml" --json >"$out/records.jsonl" 2>"$out/station.log" </dev/null || rc=$?
failed=0
if [ "$rc" -ne 1 ]; then
    echo "station.sh: the station exited $rc, expected 1 (a board failed)" >&2
    tail -n 40 "$out/station.log" >&2
    failed=1
fi
for board in emu-crowded emu-2ghz-only emu-today; do
    "$station" history "$board" --db "sqlite:$out/line.db" --json >"$out/history-$board.jsonl" 2>>"$out/station.log" ||
        { echo "station.sh: no history of $board" >&2 && failed=1; }
done
# The boards run the build's library as it is: its GNU build ID is theirs.
build_id=$(readelf -n "$build/libmerrow.so" | sed -n 's/^ *Build ID: *//p')
python3 "$root/tests/emu/check_records.py" station --out "$out" ${build_id:+--build-id "$build_id"} || failed=1
validator="$root/tests/support/validate_record.py"
if [ -f "$validator" ]; then
    python3 "$validator" "$out"/records.jsonl "$out"/history-*.jsonl || failed=1
else
    echo "station.sh: no record validator at $validator" >&2
    failed=1
fi
exit "$failed"
