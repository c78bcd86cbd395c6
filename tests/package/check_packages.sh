#!/usr/bin/env bash
# check_packages.sh DEBS_DIR BOARD_RUN
# The packages scripts/package.sh made (scripts/packages.list): their fields,
# copyright files and contents, lintian, the sources they were built from, and
# then the programs as installed, and the example service built from the
# installed headers with pkg-config, run on the simulated board against the
# daemon stand-in (the arm64 ones under qemu-aarch64); the line PC's station
# writes its report.
set -euo pipefail
debs=$(realpath "$1") board_run=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
list=$source_dir/scripts/packages.list
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}

# What each package depends on, by name (versions are checked below): the
# board's package the C library alone besides the programs the library runs;
# the headers nothing; the host and the line PC's program libuuid (run ids),
# the latter its databases' client libraries and the charts its report carries.
declare -A depends=(
    [merrow]="libc6 net-tools rfkill wpasupplicant"
    [merrow-host]="libc6 libgcc-s1 libstdc++6 libuuid1 merrow"
    [merrow-dev]=""
    [merrow-dbg]=""
    [merrow-station]="libc6 libgcc-s1 libjs-chart.js libpq5 libsqlite3-0 libstdc++6 libuuid1"
)
# The licences each package's copyright file names, each with its text.
declare -A licences=(
    [merrow]="no-licence"
    [merrow-host]="no-licence BSD-3-clause Expat"
    [merrow-dev]="no-licence"
    [merrow-dbg]="no-licence BSD-3-clause Expat"
    [merrow-station]="no-licence BSD-3-clause Expat"
)

packages_for() {
    awk -v arch="$1" '!/^#/ && NF > 1 { for (i = 2; i <= NF; i++) if ($i == arch || $i == "all") print $1 }' "$list"
}

# The Architecture a package of ARCH's build has: "all" where the list says so.
deb_arch() {
    awk -v p="$1" -v arch="$2" '!/^#/ && $1 == p { a = arch; for (i = 2; i <= NF; i++) if ($i == "all") a = "all"; print a }' "$list"
}

check_fields() {
    local deb=$1 package=$2 arch=$3
    local got version
    got=$(dpkg-deb --field "$deb" Package)
    [ "$got" = "$package" ] || bad "$deb: Package is '$got'"
    got=$(dpkg-deb --field "$deb" Architecture)
    [ "$got" = "$arch" ] || bad "$deb: Architecture is '$got', not $arch"
    version=$(dpkg-deb --field "$deb" Version)
    local description
    description=$(dpkg-deb --field "$deb" Description)
    [ "$(wc -l <<<"$description")" -ge 3 ] || bad "$deb: no extended description"
    local field names
    field=$(dpkg-deb --field "$deb" Depends)
    names=$(tr ',' '\n' <<<"$field" | sed -E 's/^ *//; s/[ (].*//' | sed '/^$/d' | sort | xargs)
    if [ -z "${depends[$package]+set}" ]; then
        bad "$package: no expected Depends in check_packages.sh"
    elif [ "$names" != "${depends[$package]}" ]; then
        bad "$deb: Depends on '$names', expected '${depends[$package]}' (field: $field)"
    fi
    # Computed from the binaries, for the target's own C library and libuuid;
    # the plug-in of the same build.
    local lib
    for lib in libc6 libuuid1; do
        if [[ " $names " == *" $lib "* ]]; then
            grep -qE "(^|, )$lib \\(>= [0-9.]+\\)" <<<"$field" || bad "$deb: no computed $lib dependency: $field"
        fi
    done
    if [[ " $names " == *" merrow "* ]]; then
        grep -qE "(^|, )merrow \\(= $version\\)" <<<"$field" || bad "$deb: merrow not of version $version: $field"
    fi
    if grep -qE -- '-cross|:[a-z0-9]+' <<<"$field"; then
        bad "$deb: Depends names build-machine packages: $field"
    fi
    if dpkg-deb --contents "$deb" | awk '$2 != "root/root"' | grep .; then
        bad "$deb: entries not owned by root (above)"
    fi
    # Copyright, machine-readable, with the notices of what the package carries.
    local copyright=$work/copyright
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright" >"$copyright" ||
        bad "$deb: no copyright file"
    # shellcheck disable=SC2086 # the licences are words
    /usr/bin/python3 "$here/check_copyright.py" "$copyright" ${licences[$package]-} ||
        bad "$deb: copyright (above)"
}

# Files of the packages against package_files.txt, one debug file per binary.
check_contents() {
    local arch=$1 binaries=$2
    local expected seen=''
    local mine
    mine=" $(packages_for "$arch" | xargs) "
    expected=$(grep -v '^#' "$here/package_files.txt" | sed '/^$/d' | while read -r p f only_with; do
        if [[ $mine != *" $p "* ]]; then
            continue
        elif [ -n "$only_with" ] && [ ! -e "$source_dir/${only_with#\?}" ]; then
            continue
        elif [[ $f == *BUILD-ID.debug ]]; then
            for ((i = 0; i < binaries; i++)); do echo "$p $f"; done
        else
            echo "$p $f"
        fi
    done | sort)
    local deb
    for deb in "$debs"/*_"$arch".deb "$debs"/*_all.deb; do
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

# The sources the packages were built from: what git tracks, nothing else.
copy=$debs/../one/src
if [ -d "$copy" ]; then
    diff <(cd "$source_dir" && git ls-files | while IFS= read -r f; do [ -e "$f" ] && echo "$f"; done | sort) \
        <(cd "$copy" && find . -type f -printf '%P\n' | sort) ||
        bad "the packages' sources are not the files git tracks (< tracked, > copied)"
else
    bad "no source copy at $copy"
fi

mapfile -t archs < <(awk '!/^#/ && NF > 1 { for (i = 2; i <= NF; i++) if ($i != "all") print $i }' "$list" | sort -u)
# lintian from Debian's packages, one run per architecture, all at once: each
# takes a core for most of a minute. Errors and warnings fail, the rest is
# shown. Its hardening tags are only informational, so its run shows those
# too, and they are looked for below.
declare -A lintian_pid
for arch in "${archs[@]}"; do
    lintian --display-info --fail-on error,warning "$debs"/*_"$arch".deb "$debs"/*_all.deb \
        >"$work/lintian-$arch" 2>&1 &
    lintian_pid[$arch]=$!
done
for arch in "${archs[@]}"; do
    echo "--- $arch"
    mapfile -t packages < <(packages_for "$arch")
    for package in "${packages[@]}"; do
        package_arch=$(deb_arch "$package" "$arch")
        deb=$debs/${package}_$(dpkg-deb --field "$debs/merrow_"*"_$arch.deb" Version)_$package_arch.deb
        if [ ! -f "$deb" ]; then
            bad "no $package package for $arch"
            continue
        fi
        dpkg-deb --info "$deb"
        dpkg-deb --contents "$deb"
        check_fields "$deb" "$package" "$package_arch"
    done
    status=0
    wait "${lintian_pid[$arch]}" || status=$?
    report=$(cat "$work/lintian-$arch")
    grep -v 'running with root privileges' <<<"$report" || true
    [ "$status" = 0 ] || bad "lintian reports errors or warnings for $arch"
    hardening=$(grep -E '^[EWI]: .*: (hardening-no-bindnow|hardening-no-fortify-functions|hardening-no-relro|hardening-no-pie)( |$)' \
        <<<"$report" || true)
    if [ -n "$hardening" ]; then
        echo "$hardening"
        bad "lintian finds binaries of $arch built without the hardening flags"
    fi

    root=$work/$arch
    for deb in "$debs"/*_"$arch".deb "$debs"/*_all.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    elf_arch=$([ "$arch" = amd64 ] && echo x86-64 || echo 'ARM aarch64')
    stripped() {
        local description
        description=$(file -b "$1")
        [[ $description == *"$elf_arch"*", stripped"* ]] || bad "${1#"$root"/}: $description"
    }
    # The board's binaries, each with its debug file in merrow-dbg.
    binaries=0
    for f in "$root"/usr/sbin/* "$root"/usr/lib/quillon/*; do
        binaries=$((binaries + 1))
        stripped "$f"
    done
    # The line PC's programs, without.
    for f in "$root"/usr/bin/*; do
        [ ! -e "$f" ] || stripped "$f"
    done
    check_contents "$arch" "$binaries"

    # The installed station: a run that makes its database (a board that gives
    # no record), then the report of it, Chart.js inside.
    if [ -e "$root/usr/bin/merrow-station" ]; then
        printf 'station = "pkg"\ndatabase = "sqlite:%s"\ncommand = ["true"]\n[[board]]\nid = "b01"\n' \
            "$work/station.db" >"$work/station.toml"
        status=0
        "$root/usr/bin/merrow-station" run "$work/station.toml" </dev/null >/dev/null 2>&1 || status=$?
        [ "$status" = 3 ] || bad "the installed merrow-station's run of a board without a record gave status $status, not 3"
        status=0
        "$root/usr/bin/merrow-station" report --db "sqlite:$work/station.db" --out "$work/report.html" \
            </dev/null >/dev/null || status=$?
        [ "$status" = 0 ] && grep -q 'Chart\.js v' "$work/report.html" ||
            bad "the installed merrow-station made no report with the charts (status $status)"
    fi

    emulator=() cc=cc
    if [ "$arch" = arm64 ]; then
        emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
        cc=aarch64-linux-gnu-gcc
    fi
    # The development package's example service, built from its headers with
    # the flags of its pkg-config file.
    service=$work/$arch-service
    cflags=$(PKG_CONFIG_PATH='' PKG_CONFIG_LIBDIR="$root/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
        pkg-config --cflags merrow) || bad "$arch: pkg-config finds no merrow in the packages"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" $cflags -o "$service" "$root/usr/share/doc/merrow-dev/examples/service_example.c" -ldl ||
        bad "$arch: the example service does not build from the package's headers ($cflags)"
    # Off the board there is no library at its path (unless this machine has
    # one installed): the installed console says so and ends with 255.
    if [ ! -e /usr/lib/quillon/libmerrow.so ]; then
        status=0
        out=$("${emulator[@]}" "$root/usr/sbin/wifi_test_cli" </dev/null) || status=$?
        [ "$out" = "dlopen error" ] && [ "$status" = 255 ] ||
            bad "$arch console without its library: status $status, output: $out"
    fi
    "$board_run" --lib "$root/usr/lib/quillon/libmerrow.so" -- \
        bash "$here/on_board.sh" "$root" "$service" "${emulator[@]}" || bad "$arch programs on the board (above)"
done
[ "$fail" = 0 ] && echo "packages: fields, copyright, contents, lintian, sources and the installed programs on the board all pass"
exit "$fail"
