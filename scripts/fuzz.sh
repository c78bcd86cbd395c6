#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang and
# runs each for SECONDS (default 60) over a copy of its seed corpus
# (tests/fuzz/corpus/NAME, target NAME_fuzzer), one per core at a time
# (MERROW_FUZZ_JOBS). A crash, a sanitizer report or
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

# fuzz_one NAME: one target for its seconds; its result line in $out/NAME.result.
fuzz_one() {
    local name=$1 work=$out/corpus/$1 log=$out/$1.log result runs
    mkdir -p "$work"
    # The seeds are read, never written: new inputs go to the work corpus.
    if "$out/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
        "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        result=held
    else
        result=FAILED
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: $result, ${runs:-0} executions in ${seconds}s" >"$out/$name.result"
}

# Each target is one process on one core, so as many run side by side as
# there are cores; each still has its whole time.
jobs=${MERROW_FUZZ_JOBS:-$(nproc)}
for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    echo "=== fuzz $name for ${seconds}s"
    rm -f "$out/$name.result"
    fuzz_one "$name" &
done
wait

status=0
for name in "${names[@]}"; do
    line=$(cat "$out/$name.result" 2>/dev/null || echo "$name: FAILED, no result")
    case $line in
    *": held,"*) ;;
    *)
        status=1
        grep -E -A12 'ERROR|runtime error|broken promise|deadly signal|timeout' "$out/$name.log" |
            head -40 || true
        ;;
    esac
    echo "$line" | tee -a "$summary"
done
exit $status
