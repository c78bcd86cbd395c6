#!/usr/bin/env bash
# main_job_test.sh SCENARIO STATUS LINE... -- COMMAND...
# Runs a job (COMMAND, through board-run) with the daemon scenario SCENARIO
# and checks its exit status and its output: every LINE whole, in this order,
# the last one as the output's last line.
set -uo pipefail
scenario=$1 status=$2
shift 2
expected=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    expected+=("$1")
    shift
done
shift
out=$(WPA_STANDIN_SCENARIO=$scenario "$@" 2>&1)
rc=$?
fail=0
[ "$rc" = "$status" ] || { echo "exit status $rc, expected $status"; fail=1; }
rest=$out
for line in "${expected[@]}"; do
    n=$(grep -nFx -- "$line" <<<"$rest" | head -n 1 | cut -d: -f1)
    if [ -z "$n" ]; then
        printf 'missing or out of order: %s\n' "$line"
        fail=1
        break
    fi
    rest=$(tail -n +"$((n + 1))" <<<"$rest")
done
last=$(tail -n 1 <<<"$out")
[ "$last" = "${expected[-1]}" ] || { printf 'last line: %s\nexpected:  %s\n' "$last" "${expected[-1]}"; fail=1; }
[ $fail = 0 ] || printf '%s\n' "--- output" "$out"
exit $fail
