#!/usr/bin/env bash
# The line: one station testing 16 simulated boards at once, each its own
# board-run with its own air (most dual band; some 2.4 GHz only, one with
# empty air, a daemon that never answers, a board without wlan0, one that
# overruns its time-out), every record kept in SQLite, then the yield and the
# report of the day. With --postgres the records go to a private PostgreSQL
# started here and stopped at the end. With --ssh each board serves ssh with
# its own sshd on its own address, and the station reaches them over ssh as a
# line does, from a network namespace made here (bench/ssh/ssh-boards.sh).
#
#   bash scripts/line.sh [--postgres] [--ssh]
#
# Everything is written to build/line/ (the station file, the limits, the
# database, the report); the exit status is 0 when the line ran and its
# report was written, whatever the boards' verdicts.
set -euo pipefail
. "$(dirname "$0")/setup.sh"

postgres=0 ssh=0
for arg in "$@"; do
    case $arg in
    --postgres) postgres=1 ;;
    --ssh) ssh=1 ;;
    *)
        echo "usage: line.sh [--postgres] [--ssh]" >&2
        exit 2
        ;;
    esac
done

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
host_words='"--json", "--station", "{station}", "--board-id", "{board}", "--run-id", "{run_id}",
           "--slot", "{board}", "--attempt", "{attempt}", "--limits", "{limits}",'
{
    cat <<EOF
station = "line-1"
limits = "limits.toml"
parallel = 16
timeout_s = 90
retries = 1
database = "sqlite:line.db"
EOF
    if [ "$ssh" = 1 ]; then
        # On the board: its sshd gives the air and finds morve-host.
        cat <<EOF
command = ["morve-host", $host_words$(words "${commands[@]}")]

[ssh]
key = "ssh/station_key"
known_hosts = "ssh/known_hosts"
connect_timeout_s = 5
alive_interval_s = 2
alive_count = 3
EOF
    else
        cat <<EOF
command = ["env", "WPA_STANDIN_SCENARIO={air}", "$build/bench/board/board-run", "--wlan0", "{wlan0}",
           "--lib", "$build/libmerrow.so", "--", "$build/morve_host/morve-host", $host_words$(words "${commands[@]}")]
EOF
    fi
    count=0
    board() { # ID AIR WLAN0 [TIMEOUT_S]
        count=$((count + 1))
        printf '\n[[board]]\nid = "%s"\nair = "%s"\nwlan0 = "%s"\n' "$1" "$2" "$3"
        [ $# -lt 4 ] || printf 'timeout_s = %s\n' "$4"
        # ssh-boards.sh gives the n-th board of its list this address.
        [ "$ssh" = 0 ] || printf 'host = "10.201.%s.2"\nuser = "root"\n' "$count"
        echo "$1 $2 $3" >>"$line/boards"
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
server=$merrow_root/bench/postgres/server.sh
boards=$merrow_root/bench/ssh/ssh-boards.sh
finish() {
    [ "$postgres" = 0 ] || bash "$server" stop "$line/postgres" || true
    [ "$ssh" = 0 ] || bash "$boards" down "$line/ssh" || true
}
trap finish EXIT
if [ "$postgres" = 1 ]; then
    db=$(bash "$server" start "$line/postgres")
fi
station=$build/station/merrow-station
in_line=()
if [ "$ssh" = 1 ]; then
    mkdir "$line/ssh"
    BOARD_RUN=$build/bench/board/board-run MERROW_LIBRARY=$build/libmerrow.so \
        MORVE_HOST=$build/morve_host/morve-host bash "$boards" up "$line/ssh" <"$line/boards"
    in_line=(bash "$boards" exec "$line/ssh" --)
fi

status=0
"${in_line[@]}" "$station" run --db "$db" "$line/station.toml" || status=$?
echo
echo "the station ended with status $status (0 all passed, 1 a board failed, 3 an error)"
echo
"$station" yield --db "$db"
echo
"$station" history --db "$db" b16
echo
"$station" report --db "$db" --out "$line/report.html" >/dev/null
echo "the line's report: $line/report.html"
