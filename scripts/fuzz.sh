#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a given time on a copy of its seed corpus.
#
#   bash scripts/fuzz.sh [SECONDS] [JOBS] [TARGET...]
#
# SECONDS per target (default 60), JOBS targets at a time (default 4), TARGET names such as fuzz_json
# (default: all). A crash does not stop a target: every failing input is kept in
# build-fuzz/findings/TARGET/ and the script ends non-zero when there is any. The seed corpus in
# fuzz/corpus/ is never changed; the inputs found on the way are thrown away with the working copy.
# Reproduce a finding with: build-fuzz/fuzz/TARGET build-fuzz/findings/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds=${1:-60}
jobs=${2:-4}
shift $(( $# < 2 ? $# : 2 ))

bash scripts/install-deps.sh
configure_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTHORNMERE_BUILD_FUZZ=ON \
    -DTHORNMERE_BUILD_TESTS=OFF -DTHORNMERE_BUILD_BENCH=OFF -DTHORNMERE_BUILD_DEMO=OFF >/dev/null

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in fuzz/corpus/*/; do
        targets+=("fuzz_$(basename "$dir")")
    done
fi
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/thornmere-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=build-fuzz/findings

# A failed check aborts: ASan then prints the stack.
export ASAN_OPTIONS=handle_abort=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_one() {
    local target=$1 name=${1#fuzz_}
    mkdir -p "$work/corpus/$name" "$work/tmp/$name" "$findings/$target"
    cp fuzz/corpus/"$name"/* "$work/corpus/$name/"
    # Each child process gets its own scratch folder below TMPDIR, removed with the working copy.
    TMPDIR="$work/tmp/$name" "build-fuzz/fuzz/$target" "$work/corpus/$name" \
        -max_total_time="$seconds" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_len=262144 -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 -print_funcs=0 \
        -artifact_prefix="$(pwd)/$findings/$target/" >"$findings/$target.log" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "fuzzing $target for ${seconds}s"
    run_one "$target" &
    running=$((running + 1))
done
wait

status=0
printf '%-20s %12s %8s %s\n' target executions findings "last status"
for target in "${targets[@]}"; do
    log="$findings/$target.log"
    # Fork mode reports "#EXECS: cov: ... oom/timeout/crash: O/T/C ..."
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    found=$(find "$findings/$target" -maxdepth 1 -type f | wc -l)
    [ "$found" -eq 0 ] || status=1
    printf '%-20s %12s %8s %s\n' "$target" "${execs:-?}" "$found" "$(sed -E 's/.*(oom\/timeout\/crash: [0-9\/]+).*/\1/' <<<"$last")"
done
echo "logs and failing inputs: $findings/"
exit $status
