#!/usr/bin/env bash
# check_hardening.sh LIBC [--no-stack-arrays] FILE...
# Each shipped binary is built as Debian's hardening flags make it: bind-now
# with full RELRO, position independent, the stack protector in use, and
# fortified C library calls where it calls fortifiable ones. The checked entry
# points come from the C library alone. LIBC is the target's libc.so.6, whose
# __NAME_chk functions tell which names are fortifiable. A file after
# --no-stack-arrays has no function the protector guards (the console's keep
# no array on the stack), so it need not call it.
set -euo pipefail
libc=$1
shift
fail=0

fortifiable=$(readelf --dyn-syms -W "$libc" |
    awk '$7 != "UND" { sub(/@.*/, "", $8); print $8 }' | sed -n 's/^__\(.*\)_chk$/\1/p' | sort -u)
[ -n "$fortifiable" ] || { echo "$libc: no fortified functions found"; exit 1; }

optional=0
for file in "$@"; do
    if [ "$file" = --no-stack-arrays ]; then
        optional=1
        continue
    fi
    dynamic=$(readelf -d -W "$file")
    if ! grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
        echo "$file: not linked with -z now"
        fail=1
    fi
    if ! readelf -l -W "$file" | grep -q GNU_RELRO; then
        echo "$file: no RELRO segment"
        fail=1
    fi
    if ! readelf -h "$file" | grep -qE 'Type:[[:space:]]+DYN'; then
        echo "$file: not position independent"
        fail=1
    fi
    undefined=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { print $8 }')
    if [ $optional = 0 ] && ! grep -q '^__stack_chk_fail@' <<<"$undefined"; then
        echo "$file: the stack protector is not in use"
        fail=1
    fi
    names=$(sed 's/@.*//' <<<"$undefined" | sort -u)
    plain=$(comm -12 <(echo "$fortifiable") <(echo "$names") | tr '\n' ' ')
    fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$names" | grep -v '^__stack_chk' | tr '\n' ' ' || true)
    if [ -n "$plain" ] && [ -z "$fortified" ]; then
        echo "$file: calls fortifiable functions ($plain) and none fortified"
        fail=1
    fi
    # What the protection calls must come from the C library, nothing else.
    if grep -E '^__(stack_chk_[a-z]+|[a-z0-9_]+_chk)@' <<<"$undefined" | grep -v '@GLIBC_'; then
        echo "$file: protection symbols (above) not from the C library"
        fail=1
    fi
    protector=$([ $optional = 1 ] && echo "no stack arrays" || echo "stack protector")
    optional=0
    [ $fail = 0 ] && echo "$file: bind-now, RELRO, PIE, $protector; fortified: ${fortified:-none needed}"
done
exit $fail
