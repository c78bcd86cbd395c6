#!/usr/bin/env bash
# lint.sh BUILD_DIR: formatting of the whole tree, clang-tidy and cppcheck on
# the library. Fails on any finding.
set -euo pipefail
build=${1:?build directory with compile_commands.json}
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t library < <(git ls-files 'supplicant/*.cpp' 'module/*.cpp' 'console/*.cpp')
clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${library[@]}"

cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I . supplicant module host
echo "lint: clean"
