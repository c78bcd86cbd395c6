#!/usr/bin/env bash
# monitor.sh STATE COMMAND...: one command to the QEMU monitor of the board
# that serve.sh keeps in STATE, e.g. stop (pause), cont (resume), quit (power
# cut); prints the monitor's answer.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: monitor.sh STATE COMMAND..." >&2 && exit 2; }
state=$1
shift
[ -S "$state/monitor" ] || { echo "monitor.sh: no monitor socket in $state" >&2 && exit 1; }
python3 - "$state/monitor" "$*" <<'PY'
import socket
import sys

path, command = sys.argv[1], sys.argv[2]
prompt = b"(qemu) "
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(path)


def until_prompt():
    data = b""
    while not data.endswith(prompt):
        chunk = s.recv(4096)
        if not chunk:  # quit closes the monitor
            break
        data += chunk
    return data


until_prompt()
s.sendall(command.encode() + b"\n")
answer = until_prompt().decode(errors="replace")
# The monitor echoes the command with terminal escapes; keep the answer lines.
lines = [l for l in answer.replace("\r", "").split("\n")[1:] if l and not l.startswith("(qemu)")]
if lines:
    print("\n".join(lines))
PY
