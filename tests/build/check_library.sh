#!/usr/bin/env bash
# check_library.sh LIB NAMES_FILE
# The shared library exports exactly the listed names, needs nothing but the C
# library at run time, and carries no C++ run-time machinery.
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

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "NEEDED should be libc.so.6 alone, is:" $needed
    fail=1
fi

# __cxa_finalize is glibc's, referenced by the shared-object start-up code.
undefined=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | grep -v '^__cxa_finalize$' || true)
if grep -E '^(__cxa_|__gxx_personality|_Unwind_|_Zn|_Zd|_ZSt|_ZNSt)' <<<"$undefined"; then
    echo "C++ run-time symbols are referenced (above)"
    fail=1
fi
if readelf -s -W "$lib" | grep -E ' _ZT[IS]' ; then
    echo "RTTI present (above)"
    fail=1
fi
[ $fail = 0 ] && echo "library exports $(wc -l <<<"$exported") names, needs only libc"
exit $fail
