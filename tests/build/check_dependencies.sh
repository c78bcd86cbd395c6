#!/usr/bin/env bash
# check_dependencies.sh FILE
# A shipped artifact (the library, the console) needs nothing but the C library
# at run time and carries no C++ run-time machinery.
set -euo pipefail
file=$1
fail=0

# On arm64 the stack protector's guard lives in the C library's dynamic
# loader (package libc6 as well), so that may be needed too.
needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vE '^ld-linux-[a-z0-9_-]+\.so\.[0-9]+$' || true)
if [ "$needed" != "libc.so.6" ]; then
    echo "$file: NEEDED should be libc.so.6 alone (and the dynamic loader), is:" $needed
    fail=1
fi

# __cxa_finalize is glibc's, referenced by the position-independent start-up code.
undefined=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | grep -v '^__cxa_finalize$' || true)
if grep -E '^(__cxa_|__gxx_personality|_Unwind_|_Zn|_Zd|_ZSt|_ZNSt)' <<<"$undefined"; then
    echo "$file: C++ run-time symbols are referenced (above)"
    fail=1
fi
if readelf -s -W "$file" | grep -E ' _ZT[IS]'; then
    echo "$file: RTTI present (above)"
    fail=1
fi
[ $fail = 0 ] && echo "$file needs only libc"
exit $fail
