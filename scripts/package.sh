#!/usr/bin/env bash
# package.sh [OUT]: the Debian packages of scripts/packages.list for their
# architectures (the arm64 ones with nothing but the cross toolchain file),
# built twice, from two copies of the sources in two different directories.
# Both builds must give the same bytes: libraries, programs and packages. The
# packages of the first build are left in OUT/debs (default build/package).
# Builds use every core unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

out=$(realpath -m "${1:-build/package}")
# Every time stamp in the packages is the commit's.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
copies=("$out/one" "$out/the-second-copy")

# packages_for ARCH: the packages of packages.list built for ARCH.
packages_for() {
    awk -v arch="$1" '!/^#/ && NF > 1 { for (i = 2; i <= NF; i++) if ($i == arch || $i == "all") print $1 }' \
        scripts/packages.list
}
mapfile -t archs < <(awk '!/^#/ && NF > 1 { for (i = 2; i <= NF; i++) if ($i != "all") print $i }' scripts/packages.list | sort -u)

# The files git tracks, as the working tree has them (changes not yet
# committed included); nothing untracked, so no build tree comes along.
copy_sources() {
    mkdir -p "$1"
    git ls-files -z --cached |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$1"
}

build() {
    local src=$1 dir=$2 arch=$3
    local args=(-G Ninja -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr -DMERROW_WERROR=ON)
    if [ "$arch" = arm64 ]; then
        args+=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake")
    fi
    cmake "${args[@]}" >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
    (cd "$dir" && cpack) >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
    # Exactly the listed packages, none missing, none unlisted.
    local want got
    want=$(packages_for "$arch" | sort)
    got=$(cd "$dir" && for deb in *.deb; do dpkg-deb --field "$deb" Package; done | sort)
    [ "$want" = "$got" ] || {
        echo "package: $arch built other packages than packages.list names (< listed, > built):"
        diff <(echo "$want") <(echo "$got") || true
        return 1
    }
}

rm -rf "$out"
for copy in "${copies[@]}"; do
    copy_sources "$copy/src"
    for arch in "${archs[@]}"; do
        echo "package: building $arch in $copy"
        build "$copy/src" "$copy/$arch" "$arch"
    done
done

# Same bytes from both copies: the library as linked, and every package.
fail=0
for arch in "${archs[@]}"; do
    a=${copies[0]}/$arch b=${copies[1]}/$arch
    for f in libmerrow.so $(cd "$a" && ls ./*.deb); do
        if cmp -s "$a/$f" "$b/$f"; then
            echo "reproducible: $arch/${f#./}"
        else
            echo "NOT reproducible: $arch/${f#./} differs between $a and $b"
            cmp "$a/$f" "$b/$f" || true
            fail=1
        fi
    done
done
# A package for all architectures is the same whichever build made it.
for f in $(cd "${copies[0]}/${archs[0]}" && ls ./*_all.deb 2>/dev/null); do
    for arch in "${archs[@]}"; do
        cmp -s "${copies[0]}/${archs[0]}/$f" "${copies[0]}/$arch/$f" || {
            echo "NOT the same for every architecture: ${f#./} of ${archs[0]} and of $arch"
            fail=1
        }
    done
done
[ "$fail" = 0 ] || exit 1

mkdir -p "$out/debs"
for arch in "${archs[@]}"; do
    cp "${copies[0]}/$arch"/*.deb "$out/debs/"
done
ls -l "$out/debs"
