#!/bin/sh
# On the emulated board: a job that never ends by itself, for the time limit.
echo "job started"
sleep 100000
echo "job not stopped"
