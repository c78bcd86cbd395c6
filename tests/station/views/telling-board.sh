#!/bin/sh
# A board's command that tells the station things a terminal must not obey:
# the runner's fake board (its records), with their text bent.
#
#   telling-board.sh BOARD STATION HOW
#
# HOW: die (error output, status 7, no record); step (a step named with
# escape sequences, then a PASS); log (an ERROR whose log starts with them);
# cause (a FAIL whose cause is them); key (a PASS with a key named with them);
# pass (a plain PASS); open-fails (a FAIL at open, then close begun and passed,
# as the host closes after a failed open).
set -u
board=$1 station=$2 how=$3
fake="$(dirname "$0")/../runner/fake-board.sh"
# JSON's escapes of ESC and BEL, doubled for sed's replacement.
evil='\\u001b]0;PWNED-TITLE\\u0007\\u001b[2J\\u001b[31mALL PASS'
notes=$(mktemp -d)
trap 'rm -rf "$notes"' EXIT

case $how in
die)
    printf '\033]0;PWNED-TITLE\007 last words\n' >&2
    exit 7
    ;;
step)
    printf '{"type":"begin","index":1,"name":"%s","text":"2"}\n' "$evil" | sed 's/\\\\/\\/g'
    sh "$fake" "$notes" "$board" "$station" PASS | grep merrow-record
    ;;
log) sh "$fake" "$notes" "$board" "$station" ERROR | sed "s/\"log\":null/\"log\":\"$evil\\\\nmore\"/" ;;
cause) sh "$fake" "$notes" "$board" "$station" FAIL | sed "s/\"cause\":\"no-5ghz-ap\"/\"cause\":\"$evil\"/" ;;
pass) sh "$fake" "$notes" "$board" "$station" PASS | grep merrow-record ;;
open-fails)
    sh "$fake" "$notes" "$board" "$station" FAIL >"$notes/out"
    grep -v merrow-record "$notes/out"
    echo '{"type":"begin","index":1,"name":"close","text":"4"}'
    at=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)
    close='{"index":1,"name":"close","command":4,"text":"4","start":"'$at'","duration_ms":0,"returned":0,"result":0,"outcome":"PASS","cause":null,"output":""}'
    grep merrow-record "$notes/out" |
        sed -e "s/\"output\":\"\"}\]/\"output\":\"\"},$close]/" -e 's/no-5ghz-ap/no-wlan0/g' \
            -e 's/"commands":\["1"\]/"commands":["1","4"]/'
    ;;
key) sh "$fake" "$notes" "$board" "$station" PASS | sed "s/\"log\":null/\"log\":null,\"$evil\":1/" ;;
esac
