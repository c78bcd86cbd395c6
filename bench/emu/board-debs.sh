#!/usr/bin/env bash
# board-debs.sh [DIR]: the arm64 packages a line's board image holds, built
# from this checkout as scripts/package.sh builds them (once, not twice: the
# package step proves they are reproducible). Prints the directory that holds
# the .deb files (DIR, default build/emu/debs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir=$(realpath -m "${1:-$root/build/emu/debs}")
mkdir -p "$dir"
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
cmake -G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DMERROW_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; exit 1; }
cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
rm -f "$dir"/*.deb
(cd "$dir" && cpack) >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
echo "$dir"
