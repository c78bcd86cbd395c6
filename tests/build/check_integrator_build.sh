#!/usr/bin/env bash
# check_integrator_build.sh SOURCE_DIR [TOOLCHAIN_FILE]
# A plain configure, as an integrator makes it (no build type, no preset): the
# library is compiled optimised with debug information, and warnings do not
# stop the build.
set -euo pipefail
source=$1 toolchain=${2-}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
args=(-S "$source" -B "$tree" -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$tree.log" 2>&1 || { cat "$tree.log"; rm -f "$tree.log"; exit 1; }
rm -f "$tree.log"
python3 - "$tree/compile_commands.json" "$tree/CMakeCache.txt" <<'PY'
import json, re, sys
commands, cache = sys.argv[1:]
fail = False
build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", open(cache).read(), re.M)
if not build_type or build_type.group(1) != "RelWithDebInfo":
    print("build type is", repr(build_type and build_type.group(1)), "not RelWithDebInfo")
    fail = True
entries = json.load(open(commands))
library = [e for e in entries if re.search(r"/(module|supplicant)/[^/]+\.cpp$", e["file"])]
if not library:
    print("no compile command of the library's sources")
    fail = True
for e in entries:
    words = e.get("command", " ".join(e.get("arguments", []))).split()
    name = e["file"]
    if "-Werror" in words:
        print(name, "is compiled with -Werror")
        fail = True
    if e in library and not ({"-O2", "-g"} <= set(words)):
        print(name, "is not compiled with -O2 -g:", " ".join(words))
        fail = True
if not fail:
    print(len(library), "library sources optimised with debug information, no -Werror")
sys.exit(1 if fail else 0)
PY
