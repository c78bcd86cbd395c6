#!/usr/bin/env bash
# check_header_layout.sh SOURCE_DIR CC CXX
# The service's records keep their layout checks in every language a service
# may use: a unit that packs them differently must not compile, while a plain
# C99, C11 or C++ unit builds cleanly.
set -euo pipefail
source=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

printf '#include "host/morve.h"\ntypedef int unit_is_not_empty;\n' >"$work/plain.c"
printf '#pragma pack(1)\n#include "host/morve.h"\n#pragma pack()\ntypedef int unit_is_not_empty;\n' >"$work/packed.c"
cp "$work/plain.c" "$work/plain.cpp"
cp "$work/packed.c" "$work/packed.cpp"

# compiler  standard  unit        must
cases=(
    "$cc c99 plain.c builds"
    "$cc c11 plain.c builds"
    "$cxx c++17 plain.cpp builds"
    "$cc c99 packed.c fails"
    "$cc c11 packed.c fails"
    "$cxx c++17 packed.cpp fails"
)
for c in "${cases[@]}"; do
    read -r compiler std unit must <<<"$c"
    status=0
    out=$("$compiler" -std="$std" -Wall -Wextra -Werror -pedantic -fsyntax-only -I "$source" \
        "$work/$unit" 2>&1) || status=$?
    if [ "$must" = builds ] && [ "$status" != 0 ]; then
        echo "FAIL: $unit as $std does not compile:"
        echo "$out"
        fail=1
    elif [ "$must" = fails ] && { [ "$status" = 0 ] || ! grep -qE 'static assert|negative' <<<"$out"; }; then
        echo "FAIL: $unit as $std (records packed to 1 byte) is not stopped by a layout check: status $status"
        echo "$out"
        fail=1
    fi
done
[ "$fail" = 0 ] && echo "layout checks hold in C99, C11 and C++; plain units build"
exit "$fail"
