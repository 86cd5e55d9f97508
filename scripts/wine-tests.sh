#!/usr/bin/env bash
# Runs every Windows test program under Wine on a private Xvfb display: ctest runs them, through its emulator for
# this build, scripts/wine-run.sh, with a line per program as it ends, and the script closes with a
# "wine: N passed, N failed" line. The setup's own test (scripts/wine-installer-test.sh) and the self-update's
# (scripts/wine-update-test.sh, which needs the Linux build's demo server in build/) run after the programs and
# count as two of them, "installer" and "update". A program that fails only in ways tests/wine-known-failures.txt
# lists is KNOWN; the script exits non-zero when any other failure remains. Needs scripts/windows.sh to have run.
# The programs load Qt from the dependency prefix, whose plugins include Qt's OpenSSL backend: Wine's schannel
# cannot act as a TLS server, and the tests' loopback HTTPS servers need one. The package never has it.
#   THORNMERE_WIN_BUILD  build folder (default build-windows)
#   THORNMERE_WINE_TESTS programs to run, e.g. "tst_http tst_moddb installer update" (default: all, the installer
#                        and the update)
#   THORNMERE_WINE_TIMEOUT seconds one program may take (default 300; the slowest takes about a minute)
#   THORNMERE_WINE_JOBS  programs run side by side (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${THORNMERE_WIN_BUILD:-build-windows}
grep -qs wine-run.sh "$build/tests/CTestTestfile.cmake" || { echo "wine-tests: run scripts/windows.sh first" >&2; exit 1; }
results=$build/wine-tests
mkdir -p "$results"

use_wine_prefix "$PWD/$build/wineprefix"
finish() {
    wineserver -k 2>/dev/null || true
    stop_private_xvfb
}
trap finish EXIT
start_private_xvfb "$results/display"
ensure_wine_prefix wine-tests

# Tests that are scripts, not programs: each makes its own Wine prefix and display.
declare -A script_tests=([installer]=scripts/wine-installer-test.sh [update]=scripts/wine-update-test.sh)
programs=(${THORNMERE_WINE_TESTS:-$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p') installer update})
scripts_to_run=()
for i in "${!programs[@]}"; do
    if [ -n "${script_tests[${programs[$i]}]:-}" ]; then
        scripts_to_run+=("${programs[$i]}")
        unset 'programs[i]'
    fi
done
programs=("${programs[@]}")
rm -f "$results"/*.verdict
# Side by side: most of a program's time under Wine is spent waiting. More than four at once would gain little
# (the slowest program alone takes about a minute) and crowd the tests' short time-outs.
jobs=${THORNMERE_WINE_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
# Its own count calls a KNOWN program failed; the verdicts below decide.
[ ${#programs[@]} -eq 0 ] ||
    ctest --test-dir "$build" -R "^($(IFS='|'; echo "${programs[*]}"))\$" -j"$jobs" --output-on-failure || true
for t in "${scripts_to_run[@]}"; do
    if THORNMERE_WIN_BUILD=$build bash "${script_tests[$t]}" >"$results/$t.log" 2>&1; then
        echo PASS >"$results/$t.verdict"
    else
        tail -n 20 "$results/$t.log"
    fi
    echo "$t $(cat "$results/$t.verdict" 2>/dev/null || echo FAIL)  (output in $results/$t.log)"
    programs+=("$t")
done

passed=0
known=0
failed=0
for t in "${programs[@]}"; do
    case "$(cat "$results/$t.verdict" 2>/dev/null)" in
    PASS) passed=$((passed + 1)) ;;
    KNOWN) known=$((known + 1)) ;;
    *) failed=$((failed + 1)) ;;
    esac
done
# The closing count is of programs: those that passed whole, and those with a failure nobody has listed yet.
echo "wine: $known programs failed only in the ways tests/wine-known-failures.txt lists (output in $results)"
echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
