#!/usr/bin/env bash
# server_test.sh SERVER.sh: the private PostgreSQL of the tests, the line and
# the benchmark from a directory deeper than a Unix socket's path may be: it
# starts, takes connections at the URL it prints, keeps its socket in a
# private directory of its own that goes with the stop, and comes back at the
# same URL after a stop.
set -euo pipefail
server=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

top=$(mktemp -d)
dirs=()
cleanup() {
    local d
    for d in "${dirs[@]}"; do bash "$server" stop "$d" >/dev/null 2>&1 || true; done
    rm -rf "$top"
}
trap cleanup EXIT
# The server's user (postgres, under root) must reach its directory.
chmod 755 "$top"
deep=$top/a-checkout-path-as-long-as-a-build-machine-may-give-it/build/native/tests/station/storage
mkdir -p "$deep"
chmod -R 755 "$top"
one=$deep/server-one
two=$deep/server-two
dirs=("$one" "$two")
[[ $(printf %s "$one/.s.PGSQL.5432" | wc -c) -gt 107 ]] || fail "the test's directory is not deep enough"

psql_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)/psql
query() { # URL SQL
    "$psql_bin" "$1" -tAc "$2"
}
socket_of() { # URL: its host=
    local host=${1#*host=}
    echo "${host%%&*}"
}

url=$(bash "$server" start "$one") || fail "the server did not start from $one"
[[ $(query "$url" 'SELECT 40 + 2') == 42 ]] || fail "no answer at $url"
sock=$(socket_of "$url")
[[ -d $sock ]] || fail "no socket directory $sock"
[[ -S $sock/.s.PGSQL.5432 ]] || fail "no socket in $sock"
[[ $(printf %s "$sock/.s.PGSQL.5432" | wc -c) -le 107 ]] || fail "socket path too long: $sock"
[[ $sock != "$one"* ]] || fail "the socket is under the data directory: $sock"
[[ $(stat -c %a "$sock") == 700 ]] || fail "socket directory $sock is mode $(stat -c %a "$sock")"
query "$url" 'CREATE TABLE kept (n integer); INSERT INTO kept VALUES (7)' >/dev/null

# A second server beside it has a directory of its own.
url2=$(bash "$server" start "$two") || fail "the second server did not start"
sock2=$(socket_of "$url2")
[[ $sock2 != "$sock" ]] || fail "two servers share $sock"
[[ $(query "$url2" 'SELECT 1') == 1 ]] || fail "no answer at $url2"
bash "$server" stop "$two"
[[ ! -e $sock2 ]] || fail "the stop left $sock2"

# A start of a running server hands out the same URL.
[[ $(bash "$server" start "$one") == "$url" ]] || fail "a second start moved the server"

bash "$server" stop "$one"
[[ ! -e $sock ]] || fail "the stop left $sock"
if query "$url" 'SELECT 1' >/dev/null 2>&1; then fail "the stopped server still answers"; fi

# Back after a stop: the same URL, the same data.
again=$(bash "$server" start "$one") || fail "the server did not start again"
[[ $again == "$url" ]] || fail "the URL moved from $url to $again"
[[ $(query "$url" 'SELECT n FROM kept') == 7 ]] || fail "the data did not survive the restart"
[[ $(stat -c %a "$sock") == 700 ]] || fail "socket directory $sock is mode $(stat -c %a "$sock") after the restart"
bash "$server" stop "$one"
[[ ! -e $sock ]] || fail "the last stop left $sock"
echo "PASS"
