#!/usr/bin/env bash
# main_job_test.sh SCENARIO STATUS SUMMARY -- COMMAND...
# Runs the main job (COMMAND, through board-run) with the daemon scenario
# SCENARIO and checks its exit status and its last line, the summary.
set -uo pipefail
scenario=$1 status=$2 summary=$3
shift 4
out=$(WPA_STANDIN_SCENARIO=$scenario "$@" 2>&1)
rc=$?
last=$(tail -n 1 <<<"$out")
fail=0
[ "$rc" = "$status" ] || { echo "exit status $rc, expected $status"; fail=1; }
[ "$last" = "$summary" ] || { printf 'summary:  %s\nexpected: %s\n' "$last" "$summary"; fail=1; }
[ $fail = 0 ] || printf '%s\n' "--- output" "$out"
exit $fail
