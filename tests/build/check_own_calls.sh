#!/usr/bin/env bash
# check_own_calls.sh LIB
# The library's calls of the functions it exports bind inside it: no
# relocation (PLT slot, GOT entry, address in data) names one of them, so a
# host that defines such a name does not take those calls over.
set -euo pipefail
lib=$1

exported=$(readelf --dyn-syms -W "$lib" |
    awk '$4 == "FUNC" && $7 != "UND" && $6 == "DEFAULT" { sub(/@.*/, "", $8); print $8 }' | sort -u)
[ -n "$exported" ] || { echo "$lib: exports no function"; exit 1; }
named=$(readelf -r -W "$lib" | awk '$3 ~ /^R_/ && NF >= 5 { sub(/@.*/, "", $5); print $3, $5 }')
own=$(awk 'NR == FNR { fn[$1] = 1; next } ($2 in fn)' <(echo "$exported") <(echo "$named") || true)
if [ -n "$own" ]; then
    echo "$lib: relocations naming the library's own exported functions:"
    echo "$own"
    exit 1
fi
echo "$lib: none of its $(wc -l <<<"$exported") exported functions is reached through a relocation"
