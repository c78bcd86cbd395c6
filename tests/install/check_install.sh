#!/usr/bin/env bash
# check_install.sh BUILD_DIR FILE_LIST SOURCE_DIR CC CXX READELF OBJCOPY [gdb]
# Installs BUILD_DIR into a throw-away DESTDIR with prefix /usr and checks it.
set -euo pipefail
build=$1 list=$2 source=$3 cc=$4 cxx=$5 readelf=$6 objcopy=$7 debugger=${8-}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

# The layout, with one debug file per shipped binary.
installed=$(cd "$root" && find . -type f -printf '%P\n' | sort)
elves=()
while IFS= read -r f; do
    [ "$(head -c4 "$root/$f" | od -An -c | tr -d ' ')" = '177ELF' ] &&
        [[ $f != usr/lib/debug/* ]] && elves+=("$f")
done <<<"$installed"
expected=$(grep -v '^#' "$list" | grep -v '^BUILD-ID' | sed '/^$/d' |
    while read -r f only_with; do
        if [ -n "$only_with" ] && [ ! -e "$source/${only_with#\?}" ]; then
            continue
        elif [[ $f == *BUILD-ID.debug ]]; then
            for _ in "${elves[@]}"; do echo "$f"; done
        else
            echo "$f"
        fi
    done | sort)
seen=$(sed -E 's|^(usr/lib/debug/\.build-id/)[0-9a-f]{2}/[0-9a-f]+\.debug$|\1BUILD-ID.debug|' <<<"$installed" | sort)
if [ "$seen" != "$expected" ]; then
    bad "installed files differ (< expected, > installed):"
    diff <(echo "$expected") <(echo "$seen") || true
fi

for f in "${elves[@]}"; do
    bin=$root/$f
    sections=$("$readelf" -S -W "$bin")
    if grep -qE ' \.symtab | \.debug_' <<<"$sections"; then
        bad "$f is not stripped"
    fi
    id=$("$readelf" -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    if [ -z "$id" ] || [ ! -f "$debug" ]; then
        bad "$f: no debug file for build ID '$id'"
        continue
    fi
    # The debug link names the debug file and carries its CRC-32.
    "$objcopy" --dump-section .gnu_debuglink="$root/link" "$bin" "$root/scratch"
    python3 - "$root/link" "$debug" <<'PY' || bad "$f: debug link does not match $debug"
import sys, zlib
link, debug = sys.argv[1:]
raw = open(link, "rb").read()
name = raw.partition(b"\0")[0].decode()
crc = int.from_bytes(raw[-4:], "little")
want = zlib.crc32(open(debug, "rb").read()) & 0xFFFFFFFF
sys.exit(0 if name == debug.rsplit("/", 1)[1] and crc == want else 1)
PY
    rm -f "$root/link" "$root/scratch"
    dwarf=$("$readelf" --debug-dump=info,line -W "$debug" 2>/dev/null)
    grep -q DW_TAG_compile_unit <<<"$dwarf" || bad "$f: its debug file holds no debug information"
    if grep -qF -e "$source" -e "$build" <<<"$dwarf"; then
        bad "$f: its debug information names the build machine's paths"
    fi
done

# A debugger on this machine finds the library's source lines through the
# build ID alone.
if [ -n "$debugger" ]; then
    line=$(gdb -nx -batch -ex "set debug-file-directory $root/usr/lib/debug" \
        -ex "file $root/usr/lib/quillon/libmerrow.so" -ex "info line wifi_open" 2>&1)
    grep -qE '^Line [0-9]+ of "[^"]*module/radio\.cpp"' <<<"$line" ||
        bad "gdb does not find wifi_open's source line: $line"
fi

# Each installed header compiles alone, as C and as C++, from the install
# tree's include directory, as a service names it.
cd "$root"
while IFS= read -r header; do
    rel=${header#usr/include/}
    # The typedef keeps a header of macros alone from being an empty unit.
    printf '#include <%s>\ntypedef int unit_is_not_empty;\n' "$rel" >unit.c
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I usr/include unit.c ||
        bad "$rel does not compile alone as C"
    cp unit.c unit.cpp
    "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -fsyntax-only -I usr/include unit.cpp ||
        bad "$rel does not compile alone as C++"
done < <(grep '^usr/include/' <<<"$installed")

# The example service builds from the installed headers and the C library,
# with the flags the installed pkg-config file gives, in C99 and C11.
example=usr/share/doc/merrow-dev/examples/service_example.c
cflags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$root/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
    pkg-config --cflags merrow) || bad "pkg-config finds no merrow in the install tree"
for std in c99 c11; do
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=$std -Wall -Wextra -Werror -pedantic $cflags -o service "$example" -ldl ||
        bad "the example service does not build as $std with pkg-config's flags ($cflags)"
done

[ "$fail" = 0 ] && echo "install tree: ${#elves[@]} stripped binaries with debug files, headers and the example service compile"
exit "$fail"
