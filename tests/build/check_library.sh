#!/usr/bin/env bash
# check_library.sh LIB NAMES_FILE
# The shared library exports exactly the listed names, and needs nothing but
# the C library at run time (check_dependencies.sh).
set -euo pipefail
lib=$1 names=$2
fail=0

expected=$(grep -v '^#' "$names" | sed '/^$/d' | sort)
exported=$(readelf --dyn-syms -W "$lib" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $6 == "DEFAULT" { sub(/@.*/, "", $8); print $8 }' | sort -u)
if [ "$exported" != "$expected" ]; then
    echo "export list differs (< expected, > exported):"
    diff <(echo "$expected") <(echo "$exported") || true
    fail=1
fi

bash "$(dirname "$0")/check_dependencies.sh" "$lib" || fail=1
[ $fail = 0 ] && echo "library exports $(wc -l <<<"$exported") names"
exit $fail
