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
    uuid-dev dpkg-cross  # run ids; the board's libuuid turned into the cross compiler's own
)

# The board's libuuid for the cross compiler: Debian's arm64 packages, turned
# by dpkg-cross into packages of the cross toolchain's own tree
# (/usr/aarch64-linux-gnu), beside its C library. Never arm64 packages of
# dpkg itself: their C library would shadow the cross one under qemu-aarch64.
merrow_cross_packages=(libuuid1 uuid-dev)
merrow_cross_arch=arm64

# The emulated arm64 board (bench/emu): building its image and booting it.
merrow_emu_packages=(
    debootstrap debian-archive-keyring qemu-user-static binfmt-support
    qemu-system-arm e2fsprogs util-linux coreutils
)

merrow_setup() {
    merrow_install "${merrow_packages[@]}"
    merrow_install_cross "$merrow_cross_arch" "${merrow_cross_packages[@]}"
    merrow_parallel
}

# Builds and test runs use every core unless the user caps them. Tests run
# two per core, and at least sixteen at once: many of them mostly wait (a
# daemon's time-out, a board's pauses), which on a machine of two cores left
# half its time idle at two per core and more than a quarter at eight in all
# (the sanitizer build's tests: 348 s at eight, 294 s at sixteen); none
# depends on how fast it is run.
merrow_parallel() {
    CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    local tests=$(($(nproc) * 2))
    [ "$tests" -ge 16 ] || tests=16
    CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$tests}
    export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL
}

merrow_setup_emu() {
    merrow_install "${merrow_emu_packages[@]}"
}

# The named packages that dpkg has not installed, one a line.
merrow_missing() {
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$pkg"
        fi
    done
}

merrow_install() {
    local missing
    mapfile -t missing < <(merrow_missing "$@")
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

# merrow_install_cross ARCH PACKAGE...: PACKAGE-ARCH-cross made from ARCH's PACKAGE.
merrow_install_cross() {
    local arch=$1
    shift
    local missing
    mapfile -t missing < <(merrow_missing "${@/%/-$arch-cross}")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing for the $arch cross build: ${missing[*]}" >&2
        echo "make and install them as root with: sudo bash -c '. scripts/setup.sh && merrow_setup'" >&2
        return 1
    fi
    echo "making and installing for the $arch cross build: ${missing[*]}"
    # A subshell: its own trap removes the work directory however it ends.
    (
        set -euo pipefail
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        # The machine's own apt sources, with package lists of their own, so
        # neither dpkg's architectures nor the system's lists change.
        mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
        chmod 755 "$work"
        chown _apt "$work/lists/partial" "$work/cache/archives/partial" "$work/debs" 2>/dev/null || true
        apt=(-o "APT::Architectures=$arch" -o "Dir::State::Lists=$work/lists"
            -o "Dir::Cache=$work/cache" -o Acquire::Languages=none)
        apt-get -qq "${apt[@]}" update
        cd "$work/debs"
        # All of them, at one version: a -dev package names its library's exact one.
        apt-get -qq "${apt[@]}" download "${@/%/:$arch}"
        # -M: Debian's libraries are Multi-Arch, which dpkg-cross skips otherwise.
        dpkg-cross -a "$arch" -M -b ./*_"$arch".deb >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            ./*-"$arch"-cross_*.deb </dev/null
        if dpkg-query -W -f='${Package}:${Architecture}\n' | grep ":$arch\$"; then
            echo "dpkg holds $arch packages (above), whose C library shadows the cross one" >&2
            exit 1
        fi
    )
}

merrow_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
