#!/usr/bin/env bash
# server.sh start DIR: a private PostgreSQL with its data, log and Unix socket
# in DIR (no TCP), database and user "merrow"; prints its URL.
# server.sh stop DIR: stops it; DIR stays for a later start.
# As root the server runs as the postgres user, which the server requires.
set -euo pipefail
usage() { echo "usage: server.sh start|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
action=$1
mkdir -p "$2"
dir=$(realpath "$2")

bin=${MERROW_POSTGRES_BIN:-}
if [[ -z $bin ]]; then
    # The newest server Debian installed.
    bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[[ -x $bin/pg_ctl ]] || { echo "server.sh: no PostgreSQL server under /usr/lib/postgresql" >&2; exit 1; }

as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

case $action in
start)
    [[ $(id -u) -eq 0 ]] && chown postgres: "$dir"
    chmod 700 "$dir"
    if [[ ! -f $dir/data/PG_VERSION ]]; then
        as_owner "$bin/initdb" -D "$dir/data" -A trust -U merrow --no-sync >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -o "-k $dir -c listen_addresses=''" \
            -l "$dir/log" -w start >/dev/null ||
            { tail -n 20 "$dir/log" >&2; exit 1; }
    fi
    if [[ -z $(as_owner "$bin/psql" -h "$dir" -U merrow -d postgres -tAc \
        "SELECT 1 FROM pg_database WHERE datname = 'merrow'") ]]; then
        as_owner "$bin/createdb" -h "$dir" -U merrow merrow
    fi
    echo "postgresql:///merrow?host=$dir&user=merrow"
    ;;
stop)
    if [[ -f $dir/data/PG_VERSION ]] &&
        as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    ;;
*)
    usage
    ;;
esac
