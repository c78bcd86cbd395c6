#!/usr/bin/env bash
# server.sh start DIR: a private PostgreSQL with its data and log in DIR (no
# TCP), database and user "merrow"; prints its URL, whose host= is the
# server's socket directory.
# server.sh stop DIR: stops it; DIR stays for a later start.
# The Unix socket lives in a short private directory of its own under /tmp
# (mode 0700, removed at the stop), since a socket's path holds at most 107
# bytes wherever DIR is. A later start makes that same directory again, so
# URLs handed out before a stop still hold.
# As root the server runs as the postgres user, which the server requires.
set -euo pipefail
usage() { echo "usage: server.sh start|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
action=$1
mkdir -p "$2"
dir=$(realpath "$2")
# The server's user may not enter the caller's working directory.
cd "$dir"

bin=${MERROW_POSTGRES_BIN:-}
if [[ -z $bin ]]; then
    # The newest server Debian installed.
    bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[[ -x $bin/pg_ctl ]] || { echo "server.sh: no PostgreSQL server under /usr/lib/postgresql" >&2; exit 1; }

owner=$(id -un)
[[ $(id -u) -ne 0 ]] || owner=postgres
as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Where the socket directory of DIR's server is (or was) recorded.
record=$dir/socket-dir
socket_pattern='^/tmp/merrow-pg\.[A-Za-z0-9]{6,}$'

recorded_socket_dir() {
    local sock
    [[ -f $record ]] || return 1
    sock=$(<"$record")
    [[ $sock =~ $socket_pattern ]] || return 1
    echo "$sock"
}

# A directory only the server's user can enter: the recorded one again (mkdir
# fails on whatever another user made there meanwhile, and one left by a
# server that died is taken only when it is still the owner's and private),
# else a new one.
make_socket_dir() {
    local sock
    if sock=$(recorded_socket_dir); then
        if mkdir -m 700 "$sock" 2>/dev/null; then
            :
        elif [[ -d $sock && ! -L $sock && $(stat -c '%U %a' "$sock") == "$owner 700" ]]; then
            :
        else
            sock=$(mktemp -d /tmp/merrow-pg.XXXXXX)
        fi
    else
        sock=$(mktemp -d /tmp/merrow-pg.XXXXXX)
    fi
    chmod 700 "$sock"
    [[ $owner == "$(id -un)" ]] || chown "$owner:" "$sock"
    echo "$sock" >"$record.new"
    mv "$record.new" "$record"
    echo "$sock"
}

running() {
    [[ -f $dir/data/PG_VERSION ]] && as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

case $action in
start)
    if [[ $(id -u) -eq 0 ]]; then
        chown postgres: "$dir"
        # mkdtemp's 0700 parents keep the server from its own directory.
        runuser -u postgres -- test -w "$dir" ||
            { echo "server.sh: user postgres cannot reach $dir (make its parents searchable)" >&2; exit 1; }
    fi
    chmod 700 "$dir"
    if [[ ! -f $dir/data/PG_VERSION ]]; then
        as_owner "$bin/initdb" -D "$dir/data" -A trust -U merrow --no-sync >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if running && sock=$(recorded_socket_dir) && [[ -S $sock/.s.PGSQL.5432 ]]; then
        :
    else
        running && as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
        sock=$(make_socket_dir)
        as_owner "$bin/pg_ctl" -D "$dir/data" -o "-k $sock -c listen_addresses=''" \
            -l "$dir/log" -w start >/dev/null ||
            { rm -rf "$sock"; tail -n 20 "$dir/log" >&2; exit 1; }
    fi
    if [[ -z $(as_owner "$bin/psql" -h "$sock" -U merrow -d postgres -tAc \
        "SELECT 1 FROM pg_database WHERE datname = 'merrow'") ]]; then
        as_owner "$bin/createdb" -h "$sock" -U merrow merrow
    fi
    echo "postgresql:///merrow?host=$sock&user=merrow"
    ;;
stop)
    if running; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    # Only the owner's own directory: the name may have been taken since.
    if sock=$(recorded_socket_dir) && [[ -d $sock && ! -L $sock ]] &&
        [[ $(stat -c %U "$sock") == "$owner" ]]; then
        rm -rf "$sock"
    fi
    ;;
*)
    usage
    ;;
esac
