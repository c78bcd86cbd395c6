#!/usr/bin/env bash
# A station's board command for an emulated board: boots one board with the
# given air, runs a command on it (the service host) and passes the command's
# standard output on, line by line as the board writes it, so the station reads
# the steps and the record; its standard error follows on standard error.
#
#   station-board.sh [--air NAME] [--build DIR] [--out DIR] [--time-limit S]
#                    [--start-daemon] -- morve-host --json [--limits FILE] ...
#
# --start-daemon  the board starts the daemon before the command, as a board's
#                 system would (see board/split-output.sh)
# A --limits FILE of the command is a file of this machine: it is shared in
# with the job. Exits with the command's status (boot.sh's 124 or 125 when the
# board ran out of time or did not run it). The board's records stay in --out
# (default: a new directory under /tmp, removed at the end).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
boot_args=()
out=""
job_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --air | --build | --time-limit) boot_args+=("$1" "$2") && shift 2 ;;
    --out) out="$2" && shift 2 ;;
    --start-daemon) job_args+=(--start-daemon) && shift ;;
    --) shift && break ;;
    *) echo "station-board.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
[ $# -ge 1 ] || { sed -n '2,16s/^# \{0,1\}//p' "$0" >&2 && exit 2; }

command=()
while [ $# -gt 0 ]; do
    case "$1" in
    --limits)
        [ $# -ge 2 ] || { echo "station-board.sh: --limits needs a file" >&2 && exit 2; }
        boot_args+=(--job-file "$2")
        command+=(--limits "/mnt/job/$(basename "$2")")
        shift 2
        ;;
    --limits=*)
        boot_args+=(--job-file "${1#--limits=}")
        command+=(--limits "/mnt/job/$(basename "${1#--limits=}")")
        shift
        ;;
    *) command+=("$1") && shift ;;
    esac
done

keep=1
if [ -z "$out" ]; then
    out="$(mktemp -d /tmp/merrow-station-board-XXXXXX)"
    keep=0
fi
mkdir -p "$out"
rm -f "$out/stdout" "$out/stderr"

boot_pid=""
# shellcheck disable=SC2317 # run by the traps
cleanup() {
    [ -n "$boot_pid" ] && kill -TERM "$boot_pid" 2>/dev/null && wait "$boot_pid" 2>/dev/null
    [ "$keep" -eq 1 ] || rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$here/boot.sh" "${boot_args[@]}" --out "$out" -- "$here/board/split-output.sh" \
    "${job_args[@]}" "${command[@]}" 2>"$out/boot.log" &
boot_pid=$!
# tail reads what is left once boot.sh has gone, then ends.
tail -n +1 -F --pid="$boot_pid" "$out/stdout" 2>/dev/null || true
status=0
wait "$boot_pid" || status=$?
boot_pid=""
cat "$out/stderr" >&2 2>/dev/null || true
[ "$status" -lt 124 ] || cat "$out/boot.log" >&2
exit "$status"
