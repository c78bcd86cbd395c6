#!/usr/bin/env bash
# memcheck-run.sh VALGRIND... -- PROGRAM [ARGS...]: PROGRAM under the given
# valgrind command when the run asks for memcheck (MERROW_MEMCHECK=1, as the
# memcheck test preset sets), else PROGRAM itself. So the memcheck run takes
# the native build's own binaries.
set -euo pipefail
valgrind=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    valgrind+=("$1")
    shift
done
[ $# -gt 1 ] || { echo "usage: memcheck-run.sh VALGRIND... -- PROGRAM [ARGS...]" >&2; exit 2; }
shift
if [ "${MERROW_MEMCHECK:-}" = 1 ]; then
    exec "${valgrind[@]}" "$@"
fi
exec "$@"
