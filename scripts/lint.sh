#!/usr/bin/env bash
# lint.sh BUILD_DIR: formatting of the whole tree, clang-tidy and cppcheck on
# the library. Fails on any finding.
set -euo pipefail
build=${1:?build directory with compile_commands.json}
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t library < <(git ls-files 'supplicant/*.cpp' 'module/*.cpp' 'console/*.cpp')
# The per-file "N warnings generated" lines count suppressed system-header noise.
# One file per run, as many side by side as there are cores; each run's
# findings are printed whole.
printf '%s\0' "${library[@]}" |
    xargs -0 -n 1 -P "$(nproc)" sh -c \
        'out=$(clang-tidy -p "$0" --quiet --warnings-as-errors="*" "$1" 2>&1); s=$?; [ -z "$out" ] || printf "%s\n" "$out"; exit $s' \
        "$build" |
    { grep -v '^[0-9]* warnings generated\.$' || true; }

cppcheck --quiet --error-exitcode=1 -j "$(nproc)" --std=c++20 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I . supplicant module host console
echo "lint: clean"
