#!/usr/bin/env bash
# offline.sh COMMAND...: runs COMMAND in a network namespace of its own with
# only the loopback up (the browser and its driver talk over it), so nothing
# the page asks for can leave the machine.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' offline "$@"
fi
exec unshare --user --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' offline "$@"
