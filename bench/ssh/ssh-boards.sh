#!/bin/bash
# Simulated boards reached as a line reaches its boards: each board a
# board-run sandbox serving ssh with a real sshd on its own address, linked by
# a veth to a "line" network namespace made here, where the station runs.
# Nothing of the machine's own network or sshd is touched: the namespaces,
# links, keys and daemons are this script's and go with "down".
#
#   ssh-boards.sh up DIR <BOARDS  one board per line: ID AIR WLAN0 [FLAG...]
#   ssh-boards.sh exec DIR -- COMMAND...   runs COMMAND in the line's namespace (as this process)
#   ssh-boards.sh link DIR ID up|down      the line's end of a board's link
#   ssh-boards.sh freeze|thaw DIR ID       every process of a board stopped
#                                          (SIGSTOP) or let go on: a board
#                                          gone silent, its link still up
#   ssh-boards.sh down DIR
#
# "up" needs BOARD_RUN (board-run), MERROW_LIBRARY (the library) and
# MORVE_HOST (the service host) in the environment. It writes into DIR the
# station's key (station_key), the boards' pinned host keys (known_hosts),
# and per board boards/ID/ (sshd_config, sshd.log: its accepted connections)
# and boards/ID/address. A board's sshd sets WPA_STANDIN_SCENARIO to its AIR
# and puts DIR/bin (morve-host) first in PATH; WLAN0 is board-run's --wlan0.
# FLAGs make a faulty board: nohost (no morve-host in PATH), nokey (the
# station's key not authorized), rekey (its host key made anew after it was
# pinned), unknown (its host key not pinned at all).
# Needs root, sshd and ssh-keygen (Debian's openssh-server and -client).
set -euo pipefail

self=$(readlink -f -- "${BASH_SOURCE[0]}")
net=10.201

die() {
    echo "ssh-boards: $*" >&2
    exit 1
}

in_line() {
    nsenter --net="/proc/$(cat "$dir/line.pid")/ns/net" -- "$@"
}

# Waits up to 10 s for `test` to hold.
wait_for() {
    local what=$1 tries=0
    shift
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -le 1000 ] || die "$what"
        sleep 0.01
    done
}

other_netns() {
    [ -e "/proc/$1/ns/net" ] && [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

listening() {
    in_line timeout 1 bash -c "exec 3<>/dev/tcp/$1/22" 2>/dev/null
}

up() {
    : "${BOARD_RUN:?}" "${MERROW_LIBRARY:?}" "${MORVE_HOST:?}"
    [ "$(id -u)" = 0 ] || die "needs root (network namespaces, sshd)"
    command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || die "no sshd (Debian package openssh-server)"
    mkdir -p "$dir/bin" "$dir/boards"
    chmod 700 "$dir"
    ln -sf "$(readlink -f -- "$MORVE_HOST")" "$dir/bin/morve-host"
    ssh-keygen -q -t ed25519 -N '' -C station -f "$dir/station_key"
    ssh-keygen -q -t ed25519 -N '' -C stranger -f "$dir/stranger_key"
    : >"$dir/known_hosts"
    : >"$dir/boards.pid"

    unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/line.pid"
    wait_for "the line's namespace did not come up" other_netns "$(cat "$dir/line.pid")"
    in_line ip link set lo up

    local n=0 id air wlan0 flags
    while read -r id air wlan0 flags; do
        [ -n "$id" ] || continue
        n=$((n + 1))
        board "$n" "$id" "$air" "$wlan0" " ${flags-} "
    done
    local b
    for b in "$dir"/boards/*/; do
        wait_for "the sshd of $b did not listen" listening "$(cat "$b/address")"
    done
}

board() { # N ID AIR WLAN0 FLAGS
    local n=$1 id=$2 air=$3 wlan0=$4 flags=$5
    local b=$dir/boards/$id address=$net.$n.2
    mkdir -p "$b"
    echo "$address" >"$b/address"
    ssh-keygen -q -t ed25519 -N '' -C "$id" -f "$b/host_key"
    if [[ $flags == *" nokey "* ]]; then
        cp "$dir/stranger_key.pub" "$b/authorized_keys"
    else
        cp "$dir/station_key.pub" "$b/authorized_keys"
    fi
    if [[ $flags != *" unknown "* ]]; then
        echo "$address $(cut -d' ' -f1,2 "$b/host_key.pub")" >>"$dir/known_hosts"
    fi
    if [[ $flags == *" rekey "* ]]; then
        rm "$b/host_key" "$b/host_key.pub"
        ssh-keygen -q -t ed25519 -N '' -C "$id" -f "$b/host_key"
    fi
    local path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    [[ $flags == *" nohost "* ]] || path=$dir/bin:$path
    cat >"$b/sshd_config" <<CONF
ListenAddress $address:22
HostKey $b/host_key
AuthorizedKeysFile $b/authorized_keys
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
LogLevel INFO
MaxSessions 64
CONF
    echo "WPA_STANDIN_SCENARIO=$air PATH=$path" >"$b/environment"
    "$BOARD_RUN" --wlan0 "$wlan0" --lib "$MERROW_LIBRARY" -- \
        /bin/bash "$self" serve "$b" "$address" </dev/null >>"$b/board.log" 2>&1 &
    local pid=$!
    echo "$pid" >>"$dir/boards.pid"
    echo "$pid" >"$b/pid"
    # board-run execs unshare, which enters the board's namespaces itself.
    wait_for "board $id did not come up" other_netns "$pid"
    ip link add "l$n" netns "$(cat "$dir/line.pid")" type veth peer name eth0 netns "$pid"
    in_line ip addr add "$net.$n.1/24" dev "l$n"
    in_line ip link set "l$n" up
    echo "l$n" >"$b/link"
}

# On the board, as its program: its end of the link, then sshd.
serve() {
    local b=$1 address=$2
    wait_for "no link" ip link show eth0
    ip addr add "$address/24" dev eth0
    ip link set eth0 up
    mkdir -p -m 755 /run/sshd
    # The board's root has a home of its own, not this machine's (whose
    # shell start-up files would run at every command).
    mkdir -p -m 700 "$b/home"
    mount -n --bind "$b/home" /root
    # A session sees the board as board-run's program does.
    echo "SetEnv $(cat "$b/environment") BOARD_DIR=$BOARD_DIR BOARD_SCENARIOS=$BOARD_SCENARIOS BOARD_DAEMON=$BOARD_DAEMON" >>"$b/sshd_config"
    exec /usr/sbin/sshd -D -e -f "$b/sshd_config" 2>>"$b/sshd.log"
}

down() {
    local pid
    if [ -f "$dir/boards.pid" ]; then
        # unshare ignores SIGTERM while its board runs; SIGKILL ends it, and
        # with it (--kill-child) the board's init and all on the board.
        while read -r pid; do
            kill -KILL "$pid" 2>/dev/null || true
        done <"$dir/boards.pid"
        while read -r pid; do
            wait_gone "$pid"
        done <"$dir/boards.pid"
        rm -f "$dir/boards.pid"
    fi
    if [ -f "$dir/line.pid" ]; then
        pid=$(cat "$dir/line.pid")
        kill "$pid" 2>/dev/null || true
        wait_gone "$pid"
        rm -f "$dir/line.pid"
    fi
}

# SIGSTOP or SIGCONT to every process in the board's PID namespace.
signal_board() {
    local sig=$1 init ns p
    init=$(pgrep -P "$(cat "$dir/boards/$2/pid")" | head -1)
    [ -n "$init" ] || die "board $2 is not running"
    ns=$(readlink "/proc/$init/ns/pid")
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && kill "-$sig" "${p#/proc/}" 2>/dev/null
    done
    return 0
}

wait_gone() {
    local tries=0
    # Gone, or a zombie that whoever inherited it has yet to reap.
    while kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        tries=$((tries + 1))
        [ "$tries" -le 500 ] || { kill -9 "$1" 2>/dev/null || true; return 0; }
        sleep 0.01
    done
}

[ $# -ge 2 ] || die "usage: ssh-boards.sh up|exec|link|down DIR ..."
cmd=$1
if [ "$cmd" = serve ]; then
    serve "$2" "$3"
fi
dir=$(readlink -f -- "$2")
shift 2
case $cmd in
up) up ;;
down) down ;;
exec)
    [ "${1-}" = -- ] && shift
    # exec: COMMAND is this process, for whoever signals it.
    exec nsenter --net="/proc/$(cat "$dir/line.pid")/ns/net" -- "$@"
    ;;
link)
    [ $# = 2 ] || die "usage: ssh-boards.sh link DIR ID up|down"
    in_line ip link set "$(cat "$dir/boards/$1/link")" "$2"
    ;;
freeze) signal_board STOP "$1" ;;
thaw) signal_board CONT "$1" ;;
*) die "unknown command $cmd" ;;
esac
