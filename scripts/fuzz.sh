#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang and
# runs each for SECONDS (default 60) over a copy of its seed corpus
# (tests/fuzz/corpus/NAME, target NAME_fuzzer). A crash, a sanitizer report or
# a broken promise fails the run; the input that did it is kept in
# build/fuzz/artifacts. A deep run: fuzz.sh 3600.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
merrow_setup
cd "$merrow_root"

seconds=${1:-60}
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for dir in tests/fuzz/corpus/*/; do
        names+=("$(basename "$dir")")
    done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
mkdir -p "$out/artifacts"
summary=$out/summary.txt
: >"$summary"
status=0
for name in "${names[@]}"; do
    work=$out/corpus/$name
    mkdir -p "$work"
    log=$out/$name.log
    echo "=== fuzz $name for ${seconds}s"
    # The seeds are read, never written: new inputs go to the work corpus.
    if "$out/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
        "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        result=held
    else
        result=FAILED
        status=1
        grep -E -A12 'ERROR|runtime error|broken promise|deadly signal|timeout' "$log" | head -40 || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: $result, ${runs:-0} executions in ${seconds}s" | tee -a "$summary"
done
exit $status
