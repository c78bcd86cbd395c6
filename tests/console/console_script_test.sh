#!/usr/bin/env bash
# console_script_test.sh SOURCE_DIR BOARD_RUN LIBRARY CONSOLE
# scripts/console.sh in a scratch tree: its setup and the build tool are
# stand-ins (the real build would rebuild this tree), the board, the library
# and the console are the real ones. The build's lines stay off the screen
# when it works and are all shown, on standard error, when it fails.
set -uo pipefail
source_dir=$1 board_run=$2 library=$3 console=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/scripts" "$scratch/bin" "$scratch/build/native/bench/board" \
    "$scratch/build/native/console"
cp "$source_dir/scripts/console.sh" "$scratch/scripts/"
cat >"$scratch/scripts/setup.sh" <<'SETUP'
merrow_setup() { :; }
merrow_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SETUP
# The build tool as ninja answers an up-to-date tree, or a failed build.
cat >"$scratch/bin/cmake" <<'CMAKE'
#!/bin/sh
if [ -n "${FAIL_BUILD:-}" ]; then
    echo "FAILED: console/test_cli.cpp.o"
    echo "test_cli.cpp:1: error: broken" >&2
    exit 1
fi
echo "ninja: no work to do."
CMAKE
chmod +x "$scratch/bin/cmake"
ln -s "$board_run" "$scratch/build/native/bench/board/board-run"
ln -s "$library" "$scratch/build/native/libmerrow.so"
ln -s "$console" "$scratch/build/native/console/wifi_test_cli"

fail=0
check() { # what, got, expected
    if [ "$2" != "$3" ]; then
        printf '%s:\n--- got\n%s\n--- expected\n%s\n' "$1" "$2" "$3"
        fail=1
    fi
}

menu=' option for test action:
    option  test-action
      1 --- open wifi
      2 --- scan AP
      3 --- show AP BSSID only
      4 --- close wifi
      5 --- show AP SSID and RSSI
      6 --- show AP SSID and Freq
      7 --- show AP BSSID and Freq and RSSI
      8 --- show AP All Info
      9 --- wifi ap type check
      h --- help info
      q --- quit/exit
'
out=$(printf '\nq\n' | PATH="$scratch/bin:$PATH" "$scratch/scripts/console.sh" 2>"$scratch/err")
check "status of a session" "$?" 0
check "screen of a session" "$out" "$menu
press Enter to continue.Please input command: wifi already closed"
check "errors of a session" "$(cat "$scratch/err")" ""

out=$(printf '\nq\n' | FAIL_BUILD=1 PATH="$scratch/bin:$PATH" "$scratch/scripts/console.sh" 2>"$scratch/err")
check "status of a failed build" "$?" 1
check "screen of a failed build" "$out" ""
check "errors of a failed build" "$(cat "$scratch/err")" "FAILED: console/test_cli.cpp.o
test_cli.cpp:1: error: broken"
exit $fail
