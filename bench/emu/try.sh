#!/bin/sh
# On the emulated board, to try it by hand: the console driven through a pipe
# with the keys 1 2 5 8 9 q, then the service host with "AT+WIFITEST" and the
# frames 1 2 5 9 4, decoded. (The daemon the library starts keeps the job's
# output open, so the output goes to a file rather than into a pipe.)
echo "### wifi_test_cli, keys 1 2 5 8 9 q"
printf '\n1\n2\n5\n8\n9\nq\n' | wifi_test_cli
echo "### exit status $?"
echo
echo "### morve-host AT+WIFITEST 1 2 5 9 4"
morve-host AT+WIFITEST 1 2 5 9 4
echo "### exit status $?"
