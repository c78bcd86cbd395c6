#!/bin/sh
# A board's command for the station's own tests of its mechanics: it prints
# what the host prints (its begin lines, then a whole record), or misbehaves
# as told, and leaves notes in DIR for the test.
#
#   fake-board.sh DIR BOARD STATION HOW [RUN_ID]
#
# HOW: PASS, FAIL, ERROR (a record of that outcome); slow (PASS after a
# second in its scan step); flaky (ERROR at the
# first attempt, PASS after); silent (ends, status 0, no record); die (error
# output, then status 7); hang (a grandchild that ignores SIGTERM, then
# waits for ever); daemon (PASS, leaving a daemon in a session of its own
# that holds none of its streams); remove:FILE (PASS, once FILE is
# removed); partner:OTHER (PASS once OTHER runs at the same time,
# FAIL when it never does); bent (a record of three keys); cut (a record cut
# short); foreign (a whole record naming board VICTIM-b99); fail-then-pass
# (two records); own-id:ID (a record with run id ID, not RUN_ID); stdin (PASS
# judged on what its standard input holds, as `morve-host --limits -`);
# limits:FILE (PASS judged on FILE, whatever its input holds); release:B:P:H
# (as stdin, from plug-in build ID B, package version P, host version H, each
# null when empty); old-first:HOW (HOW at the first attempt, stdin after).
# Its records have run id RUN_ID when given, else a new one.
set -u
dir=$1 board=$2 station=$3 how=$4 run_id=${5:-}

echo "$$" >>"$dir/$board.attempts"
mkdir -p "$dir/running"
: >"$dir/running/$board.$$"
# How many boards ran at this one's start, itself included.
ls "$dir/running" | wc -l >>"$dir/$board.together"
leave() { rm -f "$dir/running/$board.$$"; }

now() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }
quoted() { if [ -n "$1" ]; then printf '"%s"' "$1"; else printf null; fi; }
digest() { sha256sum | cut -d' ' -f1; }
# What the record names of its release and limits.
build_id=null package=null host_version='"0.1"' limits_file=null limits_sha=null
start=$(now)

record() { # OUTCOME CAUSE(JSON) [BOARD] [RUN_ID]
    id=${4:-${run_id:-$(cat /proc/sys/kernel/random/uuid)}}
    if [ "$1" = PASS ]; then causes='[]'; else causes="[$2]"; fi
    printf '{"schema":"merrow-record/1","run_id":"%s","station":"%s",' "$id" "$station"
    printf '"board":{"id":"%s","mac":"02:00:00:00:00:01","machine_id":null,"serial":null,"hostname":null},' "${3:-$board}"
    printf '"dut":{"serial":null,"slot":null,"attempt":null},'
    printf '"host":{"name":"morve-host","version":%s},' "$host_version"
    printf '"plugin":{"path":"libmerrow.so","build_id":%s,"package_version":%s,"loaded":true,"registered":true},' "$build_id" "$package"
    printf '"limits_file":%s,"plan":{"name":null,"version":null,"limits_sha256":%s,"limits_content":null,"commands":["1"]},' "$limits_file" "$limits_sha"
    printf '"start":"%s","end":"%s","duration_ms":0,' "$start" "$(now)"
    printf '"steps":[{"index":0,"name":"open","command":1,"text":"1","start":"%s","duration_ms":0,' "$start"
    printf '"returned":10,"result":%s,"outcome":"%s","cause":%s,"output":""}],' \
        "$([ "$1" = PASS ] && echo 0 || echo 1)" "$1" "$2"
    printf '"measurements":{"access_points":[],"wifi5g_capable":null,"count_per_band":{"2.4":0,"5":0},'
    printf '"units":{"signal":"dBm","frequency":"MHz","count_per_band":"count"}},'
    printf '"limits":[],"outcome":"%s","cause":%s,"causes":%s,"log":null}\n' "$1" "$2" "$causes"
}

case $how in
old-first:*)
    if [ "$(wc -l <"$dir/$board.attempts")" -eq 1 ]; then how=${how#old-first:}; else how=stdin; fi
    ;;
esac

echo '{"type":"registration"}'
echo '{"type":"begin","index":0,"name":"open","text":"1"}'
echo "error output of $board" >&2
case $how in
stdin)
    limits_file='"-"' limits_sha=$(quoted "$(digest)")
    record PASS null
    ;;
limits:*)
    limits_file=$(quoted "${how#limits:}") limits_sha=$(quoted "$(digest <"${how#limits:}")")
    record PASS null
    ;;
release:*)
    rest=${how#release:}
    build_id=$(quoted "${rest%%:*}") rest=${rest#*:}
    package=$(quoted "${rest%%:*}") host_version=$(quoted "${rest#*:}")
    limits_file='"-"' limits_sha=$(quoted "$(digest)")
    record PASS null
    ;;
PASS) record PASS null ;;
FAIL) record FAIL '"no-5ghz-ap"' ;;
ERROR) record ERROR '"bad-command"' ;;
slow)
    echo '{"type":"begin","index":1,"name":"scan","text":"2"}'
    sleep 1
    record PASS null
    ;;
flaky)
    if [ "$(wc -l <"$dir/$board.attempts")" -eq 1 ]; then
        record ERROR '"bad-command"'
    else
        record PASS null
    fi
    ;;
silent) ;;
bent) printf '{"schema":"merrow-record/1","run_id":"%s","outcome":"PASS"}\n' "${run_id:-$(cat /proc/sys/kernel/random/uuid)}" ;;
foreign) record PASS null VICTIM-b99 ;;
cut) record PASS null | cut -c1-200 ;;
fail-then-pass)
    record FAIL '"no-5ghz-ap"'
    record PASS null
    ;;
own-id:*) record PASS null "$board" "${how#own-id:}" ;;
die)
    echo "last words of $board" >&2
    leave
    exit 7
    ;;
hang)
    (
        trap '' TERM
        exec sleep 300
    ) &
    echo $! >"$dir/$board.grandchild"
    : >"$dir/$board.hanging"
    wait
    ;;
daemon)
    setsid sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 600' sh "$dir/$board.daemon" \
        </dev/null >/dev/null 2>&1 &
    while [ ! -s "$dir/$board.daemon" ]; do sleep 0.01; done
    record PASS null
    ;;
remove:*)
    rm -f "${how#remove:}"
    record PASS null
    ;;
partner:*)
    other=${how#partner:}
    tries=0
    while ! ls "$dir/running/$other".* >/dev/null 2>&1 && [ $tries -lt 3000 ]; do
        sleep 0.01
        tries=$((tries + 1))
    done
    # Still running until the other has seen it run too, however late the
    # other started.
    : >"$dir/$board.saw"
    while [ $tries -lt 3000 ] && [ ! -e "$dir/$other.saw" ]; do
        sleep 0.01
        tries=$((tries + 1))
    done
    if [ $tries -lt 3000 ]; then record PASS null; else record FAIL '"not-connected"'; fi
    ;;
esac
leave
