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
clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${library[@]}" 2>&1 |
    { grep -v '^[0-9]* warnings generated\.$' || true; }

cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I . supplicant module host console
echo "lint: clean"
