#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz for FUZZ_SECONDS each, FUZZ_JOBS at a time, each on its own copy of its
# seed corpus and with its dictionary (dict/<target>.dict) when it has one, and prints one table row per target.
# Findings land in build-fuzz/fuzz-out/<target>/findings/.
set -u
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
out=$build/fuzz-out
targets=${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}

run_one() {
    local t=$1 dir=$out/$1
    rm -rf "$dir" && mkdir -p "$dir/corpus" "$dir/findings"
    [ -d "$here/corpus/$t" ] && cp -r "$here/corpus/$t/." "$dir/corpus/"
    local dict=()
    [ -f "$here/dict/$t.dict" ] && dict=(-dict="$here/dict/$t.dict")
    "$build/bin/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$dir/findings/" "$dir/corpus" > "$dir/log.txt" 2>&1
    echo $? > "$dir/status"
}
export -f run_one
export build seconds here out

printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

printf '%-20s %12s %8s %8s %8s\n' target runs coverage features crashes
failed=0
for t in $targets; do
    log=$out/$t/log.txt
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]*' | tail -1)
    feat=$(grep -E '^#[0-9]+' "$log" | grep -o 'ft: [0-9]*' | tail -1)
    crashes=$(find "$out/$t/findings" -type f | wc -l)
    [ "$crashes" -gt 0 ] || [ "$(cat "$out/$t/status")" != 0 ] && failed=1
    printf '%-20s %12s %8s %8s %8s\n' "$t" "${runs:-?}" "${last#cov: }" "${feat#ft: }" "$crashes"
done
[ $failed = 0 ] || { echo "findings are in $out/<target>/findings and log.txt"; exit 1; }
