#!/usr/bin/env bash
# The line: one station testing 16 simulated boards at once, each its own
# board-run with its own air (most dual band; some 2.4 GHz only, one with
# empty air, a daemon that never answers, a board without wlan0, one that
# overruns its time-out), every record kept in SQLite, then the yield and the
# report of the day. With --postgres the records go to a private PostgreSQL
# started here and stopped at the end.
#
#   bash scripts/line.sh [--postgres]
#
# Everything is written to build/line/ (the station file, the limits, the
# database, the report); the exit status is 0 when the line ran and its
# report was written, whatever the boards' verdicts.
set -euo pipefail
. "$(dirname "$0")/setup.sh"

postgres=0
case ${1-} in
--postgres) postgres=1 ;;
"") ;;
*)
    echo "usage: line.sh [--postgres]" >&2
    exit 2
    ;;
esac

merrow_setup
cd "$merrow_root"
cmake --preset native >/dev/null
cmake --build --preset native --target merrow morve-host board_tools merrow-station

build=$merrow_root/build/native
line=$merrow_root/build/line
rm -rf "$line"
mkdir -p "$line"

cat >"$line/limits.toml" <<'EOF'
[bands]
required = ["2.4", "5"]

[[reference]]
ssid = "bench-24"
band = "2.4"
signal_min = -70
signal_max = -10

[count]
min_per_band = { "2.4" = 1, "5" = 1 }
EOF

# The board's command: the daemon's scenario from the board's air, the
# radio from its wlan0, and the host with the line's test commands.
mapfile -t commands <morve_host/line_test.commands
words() {
    local w
    for w in "$@"; do printf ' "%s",' "$w"; done
}
{
    cat <<EOF
station = "line-1"
limits = "limits.toml"
parallel = 16
timeout_s = 90
retries = 1
database = "sqlite:line.db"
command = ["env", "WPA_STANDIN_SCENARIO={air}", "$build/bench/board/board-run", "--wlan0", "{wlan0}",
           "--lib", "$build/libmerrow.so", "--", "$build/morve_host/morve-host", "--json",
           "--station", "{station}", "--board-id", "{board}", "--run-id", "{run_id}",
           "--slot", "{board}", "--attempt", "{attempt}", "--limits", "{limits}",$(words "${commands[@]}")]
EOF
    board() { # ID AIR WLAN0 [TIMEOUT_S]
        printf '\n[[board]]\nid = "%s"\nair = "%s"\nwlan0 = "%s"\n' "$1" "$2" "$3"
        [ $# -lt 4 ] || printf 'timeout_s = %s\n' "$4"
    }
    for n in 01 02 03 04 05 06 07 08 09 10; do
        board "b$n" dual_band veth
    done
    board b11 2ghz_only veth
    board b12 2ghz_only veth
    board b13 empty_air veth
    board b14 never_answers veth
    board b15 dual_band none
    # A slot whose time-out is shorter than any run of the test.
    board b16 dual_band veth 1
} >"$line/station.toml"

db="sqlite:$line/line.db"
if [ "$postgres" = 1 ]; then
    server=$merrow_root/bench/postgres/server.sh
    trap 'bash "$server" stop "$line/postgres" || true' EXIT
    db=$(bash "$server" start "$line/postgres")
fi

station=$build/station/merrow-station
status=0
"$station" run --db "$db" "$line/station.toml" || status=$?
echo
echo "the station ended with status $status (0 all passed, 1 a board failed, 3 an error)"
echo
"$station" yield --db "$db"
echo
"$station" history --db "$db" b16
echo
"$station" report --db "$db" --out "$line/report.html" >/dev/null
echo "the line's report: $line/report.html"
