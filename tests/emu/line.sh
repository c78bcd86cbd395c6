#!/usr/bin/env bash
# The line over SSH: four emulated arm64 boards booted once side by side from
# the image a line's boards hold (bench/emu/make-ssh-image.sh, the project's
# own arm64 packages installed), each serving SSH on a port of its own; the
# boards' sshd checked with plain ssh; then three rounds of merrow-station
# over SSH into a private PostgreSQL, with a fault in each of the later two,
# and the report.
#
#   line.sh [--station PROGRAM] [--debs DIR] [--out DIR]
#
# --station  the station program (default build/native/station/merrow-station)
# --debs     the arm64 .deb files (default: built by bench/emu/board-debs.sh)
# --out      the station file, the records and the boards' logs
#            (default build/emu/line)
#
# Round 1: emu-today PASS, emu-2ghz-only FAIL (no 5 GHz access point),
# emu-crowded PASS. Round 2: emu-crowded paused in the middle of its test and
# resumed once the station has given up on the attempt; emu-2ghz-only's host
# key changed; emu-bare, a board without the packages. Round 3: emu-2ghz-only's
# new key pinned again; emu-crowded powered off in the middle of its test.
# Every attempt's cause is checked, and the database against what the station
# printed, run id by run id (tests/emu/check_records.py line).
#
# Exits 0 when all holds, 1 when something does not, 77 when there is no
# station program (nothing was tested).
# shellcheck disable=SC2317 # the rounds' actions are called by name
set -Eeuo pipefail
trap 'echo "line: stopped by a failed command at line $LINENO" >&2' ERR
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
emu="$root/bench/emu"
station="$root/build/native/station/merrow-station"
debs=""
out="$root/build/emu/line"
while [ $# -gt 0 ]; do
    case "$1" in
    --station) station="$2" && shift 2 ;;
    --debs) debs="$2" && shift 2 ;;
    --out) out="$2" && shift 2 ;;
    *) echo "line.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
if [ ! -x "$station" ]; then
    echo "line.sh: no station program at $station: the line is not run" >&2
    exit 77
fi
station="$(realpath "$station")"
rm -rf "$out"
mkdir -p "$out/rounds"
out="$(cd "$out" && pwd)"
say() { echo "line: $*" >&2; }
failed=0
fail() {
    echo "line: FAIL: $*" >&2
    failed=1
}

# Sockets (the boards' monitors, ssh's control paths) need a short path.
state=$(mktemp -d /tmp/emu-line-XXXXXX)
boards=(emu-today emu-2ghz-only emu-crowded emu-bare)
declare -A air=([emu-today]=today [emu-2ghz-only]=2ghz_only [emu-crowded]=crowded [emu-bare]=today)
declare -A serve_pid=() port=()
pg_dir="$out/postgres"
pg_started=0
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    local b
    # Everything here is tried, whatever fails before it.
    set +e
    trap - ERR
    for b in "${boards[@]}"; do
        ssh_test "$b" -O exit 2>/dev/null || true
        [ -z "${serve_pid[$b]:-}" ] || kill -TERM "${serve_pid[$b]}" 2>/dev/null || true
    done
    for b in "${boards[@]}"; do
        [ -z "${serve_pid[$b]:-}" ] || wait "${serve_pid[$b]}" 2>/dev/null || true
    done
    [ "$pg_started" -eq 0 ] || bash "$root/bench/postgres/server.sh" stop "$pg_dir" || true
    for b in "${boards[@]}"; do
        [ ! -f "$state/$b/console.log" ] || cp "$state/$b/console.log" "$out/console-$b.log"
    done
    rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The station's key, a stranger's key, and a host key per board, all made
# here: the boards accept the station's alone.
mkdir -p "$state/keys"
ssh-keygen -q -t ed25519 -N '' -C emu-station -f "$state/keys/station"
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$state/keys/stranger"
for b in "${boards[@]}"; do
    mkdir -p "$state/$b/keys"
    ssh-keygen -q -t ed25519 -N '' -C "$b" -f "$state/$b/keys/ssh_host_ed25519_key"
    cp "$state/keys/station.pub" "$state/$b/keys/authorized_keys"
done

start=$(date +%s)
[ -n "$debs" ] || debs=$(bash "$emu/board-debs.sh")
image=$(bash "$emu/make-ssh-image.sh" --debs "$debs")
say "packages and image ready after $(($(date +%s) - start)) s: $image"

for b in "${boards[@]}"; do
    bare=()
    [ "$b" = emu-bare ] && bare=(--bare)
    bash "$emu/serve.sh" --image "$image" --keys "$state/$b/keys" --state "$state/$b" \
        --air "${air[$b]}" "${bare[@]}" >"$state/$b/serve.out" 2>"$out/serve-$b.log" &
    serve_pid[$b]=$!
done
for b in "${boards[@]}"; do
    until [ -f "$state/$b/ready" ] || ! kill -0 "${serve_pid[$b]}" 2>/dev/null; do sleep 1; done
    [ -f "$state/$b/ready" ] || { cat "$out/serve-$b.log" >&2; say "board $b did not serve"; exit 1; }
    port[$b]=$(cat "$state/$b/port")
done
say "4 boards serving after $(($(date +%s) - start)) s: ${port[*]}"

# The station's known_hosts: each board's own key, pinned by its port.
known_hosts="$out/known_hosts"
pin() { # BOARD KEYFILE
    local others
    others=$(grep -v "^\[127.0.0.1\]:${port[$1]} " "$known_hosts" 2>/dev/null || true)
    { [ -z "$others" ] || echo "$others"; echo "[127.0.0.1]:${port[$1]} $(cut -d' ' -f1,2 "$2")"; } >"$known_hosts.new"
    mv "$known_hosts.new" "$known_hosts"
}
: >"$known_hosts"
for b in "${boards[@]}"; do pin "$b" "$state/$b/keys/ssh_host_ed25519_key.pub"; done

ssh_opts() { # BOARD KEY
    echo -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile="$2" -o StrictHostKeyChecking=yes \
        -o UserKnownHostsFile="$known_hosts" -o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=30 \
        -o LogLevel=ERROR -p "${port[$1]}"
}
# The test's own connection to a board (a master, so polling is cheap).
ssh_test() { # BOARD ARGS...
    local b=$1
    shift
    # shellcheck disable=SC2046 # ssh_opts gives whole words without blanks
    ssh $(ssh_opts "$b" "$state/keys/station") -o ControlMaster=auto -o ControlPath="$state/$b/ctl" \
        -o ControlPersist=yes root@127.0.0.1 "$@"
}

# --- The boards' sshd, with plain ssh.
check_sshd() { # BOARD
    local b=$1 config msg
    ssh_test "$b" true || { fail "$b: the station's key is not accepted"; return; }
    # shellcheck disable=SC2046
    if msg=$(ssh $(ssh_opts "$b" "$state/keys/stranger") root@127.0.0.1 true 2>&1); then
        fail "$b: a stranger's key was accepted"
    else
        grep -q 'Permission denied (publickey)' <<<"$msg" || fail "$b: a stranger's key: $msg"
    fi
    # Offered no key at all, ssh may ask for nothing but a key.
    # shellcheck disable=SC2046
    if msg=$(ssh $(ssh_opts "$b" /dev/null) -o PubkeyAuthentication=no \
        -o PreferredAuthentications=password,keyboard-interactive root@127.0.0.1 true 2>&1); then
        fail "$b: logged in without a key"
    else
        grep -q 'Permission denied (publickey)' <<<"$msg" || fail "$b: without a key: $msg"
    fi
    config=$(ssh_test "$b" sshd -T 2>&1)
    for want in 'passwordauthentication no' 'kbdinteractiveauthentication no' \
        'permitrootlogin without-password' 'authenticationmethods publickey' \
        'hostkey /etc/ssh/ssh_host_ed25519_key'; do
        grep -qx "$want" <<<"$config" || fail "$b: sshd -T has no '$want'"
    done
    [ "$(grep -c '^hostkey ' <<<"$config")" -eq 1 ] || fail "$b: sshd has other host keys"
    [ "$(ssh_test "$b" cat /root/.ssh/authorized_keys)" = "$(cat "$state/keys/station.pub")" ] ||
        fail "$b: authorized_keys holds more than the station's key"
    if ssh_test "$b" 'ls /etc/ssh/ssh_host_*' | grep -qvx '/etc/ssh/ssh_host_ed25519_key\(.pub\)\?'; then
        fail "$b: host keys other than its own on the board"
    fi
}
for b in "${boards[@]}"; do check_sshd "$b"; done

# The board reaches nothing but its forwarded port: not even this machine,
# where a listener waits on 127.0.0.1 (10.0.2.2 from the board).
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$state/listener.port" &
listener=$!
until [ -s "$state/listener.port" ]; do sleep 0.1; done
if ssh_test emu-today "timeout 10 bash -c 'echo >/dev/tcp/10.0.2.2/$(cat "$state/listener.port")'" 2>/dev/null; then
    fail "emu-today opened a connection to this machine"
fi
kill "$listener" 2>/dev/null || true

# The packages on the board are the ones given, installed with dpkg.
deb_version=$(dpkg-deb --field "$(find "$debs" -maxdepth 1 -name 'merrow_*_arm64.deb' | sort | tail -n1)" Version)
for b in emu-today emu-2ghz-only emu-crowded; do
    got=$(ssh_test "$b" "dpkg-query -W -f='\${Status} \${Version}\n' merrow merrow-host")
    [ "$got" = "install ok installed $deb_version"$'\n'"install ok installed $deb_version" ] ||
        fail "$b: packages on the board: $got"
done
if ssh_test emu-bare 'command -v morve-host' >/dev/null; then fail "emu-bare has morve-host"; fi
mkdir -p "$state/deb"
dpkg-deb -x "$(find "$debs" -maxdepth 1 -name 'merrow_*_arm64.deb' | sort | tail -n1)" "$state/deb"
build_id=$(readelf -n "$state/deb/usr/lib/quillon/libmerrow.so" | sed -n 's/^ *Build ID: *//p')
ssh_test emu-today cat /usr/lib/quillon/libmerrow.so | cmp -s - "$state/deb/usr/lib/quillon/libmerrow.so" ||
    fail "emu-today's library is not the package's"
say "sshd and packages checked after $(($(date +%s) - start)) s"

# --- The line.
url=$(bash "$root/bench/postgres/server.sh" start "$pg_dir")
pg_started=1

cat >"$out/limits.toml" <<'EOF'
[bands]
required = ["2.4"]
EOF
# The station file over ssh with the station's key and the boards' pinned host
# keys, the limits handed on standard input and the release of the packages
# the boards hold; its boards are written for each round.
write_station_file() { # FILE
    cat >"$1.head" <<EOF2
station = "emu-line"
limits = "limits.toml"
limits_on_stdin = true
plugin_build_id = "$build_id"
plugin_package_version = "$deb_version"
host_version = "$deb_version"
parallel = 4
timeout_s = 300
retries = 2
command = ["morve-host", "--json", "--station", "{station}", "--board-id", "{board}",
           "--run-id", "{run_id}", "--attempt", "{attempt}", "--limits", "-",
           "1", "2", "8", "9", "4"]

[ssh]
key = "$state/keys/station"
known_hosts = "known_hosts"
connect_timeout_s = 10
alive_interval_s = 3
alive_count = 3
EOF2
}

write_boards() { # FILE BOARD...
    local file=$1 b
    shift
    cp "$file.head" "$file"
    for b in "$@"; do
        printf '\n[[board]]\nid = "%s"\nhost = "127.0.0.1"\nport = %s\nuser = "root"\n' \
            "$b" "${port[$b]}" >>"$file"
    done
}
write_station_file "$out/station.toml"

# round N BOARD... [-- ACTION]: one station run over the boards, ACTION run
# beside it; the station's --json lines in rounds/N.jsonl, its view in N.log.
round() {
    local n=$1 action="" b rc=0
    shift
    local list=()
    while [ $# -gt 0 ]; do
        [ "$1" = -- ] && { action=$2 && break; }
        list+=("$1") && shift
    done
    write_boards "$out/station.toml" "${list[@]}"
    say "round $n: ${list[*]}"
    "$station" run "$out/station.toml" --db "$url" --json >"$out/rounds/$n.jsonl" \
        2>"$out/rounds/$n.log" </dev/null &
    local station_pid=$!
    [ -z "$action" ] || "$action" "$n" || fail "round $n: $action did not happen"
    wait "$station_pid" || rc=$?
    echo "$rc" >"$out/rounds/$n.status"
    say "round $n: station status $rc after $(($(date +%s) - start)) s"
}

# The board runs the host now (given up when the round's station has ended).
wait_for_test() { # BOARD
    local t=0
    until ssh_test "$1" pgrep -x morve-host >/dev/null 2>&1; do
        [ "$t" -lt 600 ] && kill -0 "$station_pid" 2>/dev/null || return 1
        sleep 0.2
        t=$((t + 1))
    done
}
# The station has printed an ERROR record of the board's.
wait_for_attempt() { # ROUND BOARD
    local t=0
    until grep -qE "\"id\":\"$2\".*\"outcome\":\"ERROR\"" "$out/rounds/$1.jsonl" 2>/dev/null; do
        [ "$t" -lt 300 ] && kill -0 "$station_pid" 2>/dev/null || return 1
        sleep 0.5
        t=$((t + 1))
    done
}
pause_crowded() { # ROUND
    wait_for_test emu-crowded || return 1
    bash "$emu/monitor.sh" "$state/emu-crowded" stop >/dev/null
    say "emu-crowded paused"
    # Resumed only once the station's keep-alives have given up on it.
    wait_for_attempt "$1" emu-crowded || { bash "$emu/monitor.sh" "$state/emu-crowded" cont; return 1; }
    bash "$emu/monitor.sh" "$state/emu-crowded" cont >/dev/null
    say "emu-crowded resumed"
}
power_off_crowded() { # ROUND
    wait_for_test emu-crowded || return 1
    bash "$emu/monitor.sh" "$state/emu-crowded" quit >/dev/null || true
    say "emu-crowded powered off"
}

round 1 emu-today emu-2ghz-only emu-crowded

# A new host key on emu-2ghz-only, as a board made again would have.
ssh_test emu-2ghz-only 'rm -f /etc/ssh/ssh_host_ed25519_key* &&
    ssh-keygen -q -t ed25519 -N "" -C emu-2ghz-only-again -f /etc/ssh/ssh_host_ed25519_key &&
    kill -HUP "$(cat /run/sshd.pid)"'
old_key=$(cut -d' ' -f2 "$state/emu-2ghz-only/keys/ssh_host_ed25519_key.pub")
for _ in $(seq 60); do
    ssh-keyscan -T 5 -t ed25519 -p "${port[emu-2ghz-only]}" 127.0.0.1 2>/dev/null >"$state/new-key" || true
    [ -s "$state/new-key" ] && ! grep -qF " $old_key" "$state/new-key" && break
    sleep 1
done
grep -q ssh-ed25519 "$state/new-key" || fail "emu-2ghz-only's new host key is not served"
round 2 emu-today emu-2ghz-only emu-crowded emu-bare -- pause_crowded

# The operator pins the board's new key; emu-crowded goes dark mid-test.
cut -d' ' -f2,3 "$state/new-key" >"$state/new-key.pub"
pin emu-2ghz-only "$state/new-key.pub"
round 3 emu-today emu-2ghz-only emu-crowded -- power_off_crowded

"$station" report --db "$url" --out "$out/report.html" 2>"$out/report.log" ||
    fail "the report was not written: $(cat "$out/report.log")"
[ -s "$out/report.html" ] && grep -q emu-line "$out/report.html" || fail "the report does not name the station"
for b in "${boards[@]}"; do
    "$station" history "$b" --db "$url" --json >"$out/history-$b.jsonl" 2>>"$out/history.log" ||
        fail "no history of $b"
done
python3 "$root/tests/emu/check_records.py" line --out "$out" --build-id "$build_id" || failed=1
python3 "$root/tests/support/validate_record.py" "$out"/rounds/*.jsonl "$out"/history-*.jsonl || failed=1
say "done after $(($(date +%s) - start)) s"
exit "$failed"
