#!/usr/bin/env bash
# on_board.sh ROOT SERVICE [EMULATOR...]: run by check_packages.sh inside
# board-run, whose --lib put ROOT's library at /usr/lib/quillon/libmerrow.so.
# The packaged programs take the place of /usr/bin's; the console, the service
# host and the example service SERVICE then each run a whole test against the
# daemon stand-in.
set -euo pipefail
root=$1 service=$2
shift 2
emulator=("$@")
mount -n -t overlay -o "ro,lowerdir=$root/usr/bin:/usr/bin" board-usr-bin /usr/bin
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}
expect() {
    local what=$1 text=$2 needle=$3
    grep -qF -- "$needle" <<<"$text" || bad "$what: no '$needle' in its output"
}
wlan0_up() {
    ip -o link show wlan0 | grep -q '<[^>]*,UP[,>]'
}

# Output goes to files: the daemon the library starts keeps running, and
# would hold a pipe open.
printed=$(mktemp)

# The console: Enter, open, scan, all info, band check, quit.
status=0
printf '\n1\n2\n8\n9\nq\n' | "${emulator[@]}" /usr/bin/wifi_test_cli >"$printed" || status=$?
out=$(<"$printed")
[ "$status" = 0 ] || bad "wifi_test_cli ended with status $status"
expect wifi_test_cli "$out" ' option for test action:'
expect wifi_test_cli "$out" 'wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0'
expect wifi_test_cli "$out" 'wifinum = 4'
expect wifi_test_cli "$out" $'bench-5g\t02:00:00:00:02:00\t5180\t-27'
expect wifi_test_cli "$out" 'wifi5g_num=2, wifi2g_num=2'
expect wifi_test_cli "$out" 'free connection'
wlan0_up && bad "wlan0 is still up after the console quit"
grep -qE '"text": ?"SCAN"' "$BOARD_DIR/daemon.log" || bad "the daemon got no SCAN from the console"
grep -q 'MORVE:wifi_eut: load drv' "$BOARD_DIR/syslog" || bad "no library record in the system log"
[ "$fail" = 0 ] || printf '%s\n' "--- wifi_test_cli printed:" "$out"

# The service host: frames open, scan, records of type 5, band check, close,
# then the AT command's whole run.
status=0
"${emulator[@]}" /usr/bin/morve-host 1 2 5 9 4 AT+WIFITEST </dev/null >"$printed" || status=$?
out=$(<"$printed")
[ "$status" = 0 ] || bad "morve-host ended with status $status"
expect morve-host "$out" 'register_this_module_ext: 2 - 2'
[ "$(tail -n 1 <<<"$out")" = '== PASS' ] || bad "morve-host: its last line is not '== PASS'"
expect morve-host "$out" 'wifi5g_num=2, wifi2g_num=2'
wlan0_up && bad "wlan0 is still up after the host's run"
[ "$fail" = 0 ] || printf '%s\n' "--- morve-host printed:" "$out"

# The example service: registration, five frames, the AT command.
status=0
"${emulator[@]}" "$service" </dev/null >"$printed" || status=$?
out=$(<"$printed")
[ "$status" = 0 ] || bad "the example service ended with status $status"
expect service "$out" 'service: 2 entries, frames 0x38/0x10, "AT+WIFITEST" 0x39/0x10'
expect service "$out" 'service: frame 9 answered 10 bytes, result 0'
expect service "$out" 'service: AT+WIFITEST returned 140'
[ "$fail" = 0 ] || printf '%s\n' "--- the example service printed:" "$out"
exit "$fail"
