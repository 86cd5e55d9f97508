#!/usr/bin/env bash
# Runs every Windows test program under Wine on a private Xvfb display, one line per program and a closing
# "N passed, N failed" line. A program that fails only in ways tests/wine-known-failures.txt lists is KNOWN;
# the script exits non-zero when any other failure remains. Needs scripts/windows.sh to have run.
# The programs load Qt from the dependency prefix, whose plugins include Qt's OpenSSL backend: Wine's schannel
# cannot act as a TLS server, and the tests' loopback HTTPS servers need one. The package never has it.
#   THORNMERE_WIN_BUILD  build folder (default build-windows)
#   THORNMERE_WINE_TESTS programs to run, e.g. "tst_http tst_moddb" (default: all)
#   THORNMERE_WINE_TIMEOUT seconds one program may take (default 300; the slowest takes about a minute)
#   THORNMERE_WINE_JOBS  programs run side by side (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${THORNMERE_WIN_BUILD:-build-windows}
prefix="$(sed -n 's/^THORNMERE_WIN_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
[ -n "$prefix" ] && [ -d "$prefix/bin" ] || { echo "wine-tests: run scripts/windows.sh first" >&2; exit 1; }
results="$build/wine-tests"
mkdir -p "$results"

export WINEPREFIX="$root/$build/wineprefix"
source scripts/wine-env.sh
finish() {
    wineserver -k 2>/dev/null || true
    stop_private_xvfb
}
trap finish EXIT
start_private_xvfb "$results/display"
ensure_wine_prefix wine-tests
# DLLs from the prefix (Qt, QCoro, libzip, OpenSSL), Debian's MinGW (zlib, winpthreads) and the compiler.
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
WINEPATH="$(winepath -w "$prefix/bin");$(winepath -w /usr/x86_64-w64-mingw32/lib);$(winepath -w "$gcc_runtime")"
export WINEPATH

known_file=tests/wine-known-failures.txt
known() {  # failure name -> listed?
    local entry
    while IFS= read -r entry; do
        [ -n "$entry" ] && [ "${entry:0:1}" != "#" ] || continue
        [ "$1" = "$entry" ] || [ "${1%%(*}" = "$entry" ] && return 0
    done < <(sed 's/[[:space:]]*#.*//' "$known_file")
    return 1
}
hang_known() { grep -qE "^$1: does not exit" "$known_file"; }

programs=(${THORNMERE_WINE_TESTS:-$(cd "$build/tests" && ls tst_*.exe | sed 's/\.exe$//')})
# Runs one program in a subshell of its own; writes its lines to $results/$t.report and PASS, KNOWN or FAIL to
# $results/$t.verdict.
run_program() {
    t=$1
    exec >"$results/$t.report"
    args=(-o "$t.txt,txt")
    # Wine passes no QT_* variable on; programs with a QApplication take the platform as an argument, except
    # tst_stopping, which tests the platform's own windows (on the private display).
    # Not grep -q: it stops reading at the match, and pipefail then fails on objdump's broken pipe.
    if [ "$t" != tst_stopping ] &&
        x86_64-w64-mingw32-objdump -p "$build/tests/$t.exe" | grep 'DLL Name: Qt6Gui.dll' >/dev/null &&
        ! grep -qE 'QTEST_(GUILESS|APPLESS)_MAIN' "tests/$t.cpp"; then
        args+=(-platform offscreen)
    fi
    rm -f "$build/tests/$t.txt"
    start=$SECONDS
    (cd "$build/tests" && exec timeout "${THORNMERE_WINE_TIMEOUT:-300}" wine "./$t.exe" "${args[@]}" \
        >"$root/$results/$t.log" 2>&1) &
    run_pid=$!
    # A program that has written its end but does not exit within a grace period is stopped: it hangs.
    finished_at=
    while kill -0 "$run_pid" 2>/dev/null; do
        if [ -z "$finished_at" ] && grep -q '^\*\*\*\*\*\*\*\*\* Finished testing' "$build/tests/$t.txt" 2>/dev/null; then
            finished_at=$SECONDS
        elif [ -n "$finished_at" ] && [ $((SECONDS - finished_at)) -ge 30 ]; then
            kill "$run_pid" 2>/dev/null || true
            pkill -P "$run_pid" 2>/dev/null || true
            break
        fi
        sleep 1
    done
    set +e
    wait "$run_pid"
    rc=$?
    set -e
    [ -n "$finished_at" ] && [ "$rc" -ne 0 ] && [ $((SECONDS - finished_at)) -ge 30 ] && rc=124
    out="$build/tests/$t.txt"
    [ -f "$out" ] && cp "$out" "$results/$t.txt"
    totals="$(grep -m1 '^Totals:' "$out" 2>/dev/null || echo "no result (exit code $rc)")"
    if [ "$rc" -eq 0 ] && grep -q '^Totals:.* 0 failed' "$out" 2>/dev/null; then
        echo PASS >"$results/$t.verdict"
        printf '%-16s PASS  %s  %ds\n' "$t" "$totals" $((SECONDS - start))
        return
    fi
    # Known only when every failure is listed and the program ended (or its hang after the end is listed).
    status=KNOWN
    notes=()
    timed=
    if [ "$rc" -eq 124 ]; then timed=", timed out"; fi
    if ! grep -q '^Totals:' "$out" 2>/dev/null; then
        status=FAIL
        notes+=("no result: exit code $rc$timed")
    elif [ "$rc" -ne 0 ] && ! grep -q '^Totals:.* [1-9][0-9]* failed' "$out"; then
        hang_known "$t" || status=FAIL
        notes+=("finished, then exit code $rc$timed")
    elif [ "$rc" -eq 124 ]; then
        hang_known "$t" || status=FAIL
        notes+=("finished, then timed out")
    fi
    while IFS= read -r line; do
        name="$(sed -E 's/^FAIL! +: ([^(]*\([^)]*\)).*/\1/; s/\(\)$//' <<<"$line")"
        if known "$name"; then notes+=("known: $line"); else status=FAIL; notes+=("$line"); fi
    done < <(grep -E '^FAIL!' "$out" 2>/dev/null || true)
    echo "$status" >"$results/$t.verdict"
    printf '%-16s %-5s %s  %ds\n' "$t" "$status" "$totals" $((SECONDS - start))
    printf '    %s\n' "${notes[@]}" | head -n 20
}

# Side by side: most of a program's time under Wine is spent waiting. More than four at once would gain little
# (the slowest program alone takes about a minute) and crowd the tests' short time-outs.
# Each report is printed as it ends.
jobs=${THORNMERE_WINE_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
declare -A program_of=()
report_one() {
    local pid
    wait -n -p pid "${!program_of[@]}" || true
    cat "$results/${program_of[$pid]}.report"
    unset "program_of[$pid]"
}
for t in "${programs[@]}"; do
    rm -f "$results/$t.report" "$results/$t.verdict"
    [ ${#program_of[@]} -lt "$jobs" ] || report_one
    run_program "$t" &
    program_of[$!]=$t
done
while [ ${#program_of[@]} -gt 0 ]; do report_one; done

passed=0
failed=0
new_failures=0
for t in "${programs[@]}"; do
    case "$(cat "$results/$t.verdict" 2>/dev/null)" in
    PASS) passed=$((passed + 1)) ;;
    KNOWN) failed=$((failed + 1)) ;;
    *) failed=$((failed + 1)); new_failures=$((new_failures + 1)) ;;
    esac
done
# The closing count is of programs: those that passed whole, and those with a failure nobody has listed yet.
echo "wine: $((failed - new_failures)) programs failed only in the ways $known_file lists (output in $results)"
echo "wine: $passed passed, $new_failures failed"
[ "$new_failures" -eq 0 ]
