#!/usr/bin/env bash
# check_packages.sh DEBS_DIR BOARD_RUN
# The packages scripts/package.sh made, for amd64 and arm64: their fields and
# contents, lintian, and then the programs as installed, and the example
# service built from the installed headers, run on the simulated board against
# the daemon stand-in (the arm64 ones under qemu-aarch64).
set -euo pipefail
debs=$(realpath "$1") board_run=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}

check_fields() {
    local deb=$1 package=$2 arch=$3
    local got
    got=$(dpkg-deb --field "$deb" Package)
    [ "$got" = "$package" ] || bad "$deb: Package is '$got'"
    got=$(dpkg-deb --field "$deb" Architecture)
    [ "$got" = "$arch" ] || bad "$deb: Architecture is '$got', not $arch"
    local description
    description=$(dpkg-deb --field "$deb" Description)
    [ "$(wc -l <<<"$description")" -ge 3 ] || bad "$deb: no extended description"
    local depends
    depends=$(dpkg-deb --field "$deb" Depends)
    if [ "$package" = merrow ]; then
        local need
        for need in wpasupplicant net-tools rfkill; do
            grep -qE "(^|, )$need(,|$)" <<<"$depends" || bad "$deb: Depends lacks $need: $depends"
        done
        # Computed from the binaries, for the target's own C library.
        grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || bad "$deb: no computed libc6 dependency: $depends"
        if grep -qE -- '-cross|:[a-z0-9]+' <<<"$depends"; then
            bad "$deb: Depends names build-machine packages: $depends"
        fi
    else
        [ "$depends" = "merrow (= $(dpkg-deb --field "$deb" Version))" ] ||
            bad "$deb: Depends is '$depends'"
    fi
    if dpkg-deb --contents "$deb" | awk '$2 != "root/root"' | grep .; then
        bad "$deb: entries not owned by root (above)"
    fi
}

# Files of the packages against package_files.txt, one debug file per binary.
check_contents() {
    local arch=$1 binaries=$2
    local expected seen=''
    expected=$(grep -v '^#' "$here/package_files.txt" | sed '/^$/d' | while read -r p f; do
        if [[ $f == *BUILD-ID.debug ]]; then
            for ((i = 0; i < binaries; i++)); do echo "$p $f"; done
        else
            echo "$p $f"
        fi
    done | sort)
    local deb
    for deb in "$debs"/*_"$arch".deb; do
        local p
        p=$(dpkg-deb --field "$deb" Package)
        seen+=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' |
            sed -E -e 's|^\./||' -e 's|^(usr/lib/debug/\.build-id/)[0-9a-f]{2}/[0-9a-f]+\.debug$|\1BUILD-ID.debug|' \
                -e "s|^|$p |")$'\n'
    done
    seen=$(sed '/^$/d' <<<"$seen" | sort)
    if [ "$seen" != "$expected" ]; then
        bad "$arch packages hold other files (< expected, > packaged):"
        diff <(echo "$expected") <(echo "$seen") || true
    fi
}

for arch in amd64 arm64; do
    echo "--- $arch"
    for package in merrow merrow-dev merrow-dbg; do
        deb=$debs/${package}_$(dpkg-deb --field "$debs/merrow_"*"_$arch.deb" Version)_$arch.deb
        if [ ! -f "$deb" ]; then
            bad "no $package package for $arch"
            continue
        fi
        dpkg-deb --info "$deb"
        dpkg-deb --contents "$deb"
        check_fields "$deb" "$package" "$arch"
    done
    # lintian from Debian's packages: errors fail, the rest is shown.
    status=0
    report=$(lintian --fail-on error "$debs"/*_"$arch".deb 2>&1) || status=$?
    grep -v 'running with root privileges' <<<"$report" || true
    [ "$status" = 0 ] || bad "lintian reports errors for $arch"

    root=$work/$arch
    for deb in "$debs"/*_"$arch".deb; do
        dpkg-deb -x "$deb" "$root"
    done
    elf_arch=$([ "$arch" = amd64 ] && echo x86-64 || echo 'ARM aarch64')
    binaries=0
    for f in "$root"/usr/bin/* "$root"/usr/lib/quillon/*; do
        binaries=$((binaries + 1))
        description=$(file -b "$f")
        [[ $description == *"$elf_arch"*", stripped"* ]] || bad "${f#"$root"/}: $description"
    done
    check_contents "$arch" "$binaries"

    emulator=() cc=cc
    if [ "$arch" = arm64 ]; then
        emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
        cc=aarch64-linux-gnu-gcc
    fi
    # The development package's example service, built from its headers.
    service=$work/$arch-service
    "$cc" -I "$root/usr/include/merrow" -o "$service" \
        "$root/usr/share/doc/merrow-dev/examples/service_example.c" -ldl ||
        bad "$arch: the example service does not build from the package's headers"
    # Off the board there is no library at its path (unless this machine has
    # one installed): the installed console says so and ends with 255.
    if [ ! -e /usr/lib/quillon/libmerrow.so ]; then
        status=0
        out=$("${emulator[@]}" "$root/usr/bin/wifi_test_cli" </dev/null) || status=$?
        [ "$out" = "dlopen error" ] && [ "$status" = 255 ] ||
            bad "$arch console without its library: status $status, output: $out"
    fi
    "$board_run" --lib "$root/usr/lib/quillon/libmerrow.so" -- \
        bash "$here/on_board.sh" "$root" "$service" "${emulator[@]}" || bad "$arch programs on the board (above)"
done
[ "$fail" = 0 ] && echo "packages: fields, contents, lintian and the installed programs on the board all pass"
exit "$fail"
