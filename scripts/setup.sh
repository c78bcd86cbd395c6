#!/usr/bin/env bash
# Installs what building and testing need from Debian's packages (when root),
# or says which packages are missing. Sourced by the other scripts.
set -euo pipefail

merrow_packages=(
    cmake ninja-build g++ make
    g++-aarch64-linux-gnu qemu-user
    googletest libgtest-dev libgmock-dev nlohmann-json3-dev libcli11-dev libbenchmark-dev
    net-tools iproute2 util-linux procps python3 gdb tmux
    dpkg-dev lintian file xz-utils binutils-aarch64-linux-gnu pkgconf python3-debian
    clang-format clang-tidy cppcheck
    clang libclang-rt-dev valgrind
    wpasupplicant  # the distribution's daemon, for the board's --real-daemon tests
    libtomlplusplus-dev python3-jsonschema  # the service host's limits; its record's schema
    libsqlite3-dev libpq-dev postgresql sqlite3  # the station's databases
    libjs-chart.js chromium chromium-driver python3-selenium  # the station's report, seen in a browser
    openssh-client openssh-server  # the station over ssh, to simulated boards serving ssh
)

# The emulated arm64 board (bench/emu): building its image and booting it.
merrow_emu_packages=(
    debootstrap debian-archive-keyring qemu-user-static binfmt-support
    qemu-system-arm e2fsprogs util-linux coreutils
)

merrow_setup() {
    merrow_install "${merrow_packages[@]}"
    merrow_parallel
}

# Builds and test runs use every core unless the user caps them. Tests run
# two per core, and at least eight at once: many of them mostly wait (a
# daemon's time-out, a board's pauses), which on a machine of two cores left
# half its time idle; none depends on how fast it is run.
merrow_parallel() {
    CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    local tests=$(($(nproc) * 2))
    [ "$tests" -ge 8 ] || tests=8
    CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$tests}
    export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL
}

merrow_setup_emu() {
    merrow_install "${merrow_emu_packages[@]}"
}

merrow_install() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

merrow_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
