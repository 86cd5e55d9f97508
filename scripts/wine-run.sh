#!/usr/bin/env bash
# ctest's emulator for the Windows build (scripts/windows.sh sets it): runs one test program under Wine, in the build
# folder's Wine prefix, and judges how it ended. Needs an X display, which Wine wants even for offscreen programs;
# scripts/wine-tests.sh brings a private one and makes the prefix.
#
#   wine-run.sh DEPENDENCY_PREFIX BUILD_FOLDER PROGRAM.exe [ARGUMENTS...]
#
# In BUILD_FOLDER/wine-tests/ it leaves the program's Qt Test output (NAME.txt), what Wine printed (NAME.log) and
# the verdict (NAME.verdict): PASS, KNOWN when every failure is one tests/wine-known-failures.txt lists, or FAIL.
# It exits 0 on PASS only.
#   THORNMERE_WINE_TIMEOUT seconds the program may take (default 300; the slowest takes about a minute)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
deps=$1 build=$2 program=$3
shift 3
name=$(basename "$program" .exe)
results=$build/wine-tests
out=$results/$name.txt
# A program that has written its end and has not exited this many seconds later hangs, and is stopped.
grace=30

prepare() {
    mkdir -p "$results"
    rm -f "$out" "$results/$name.log" "$results/$name.verdict"
    [ -n "${DISPLAY:-}" ] || { echo "wine-run: Wine needs an X display; scripts/wine-tests.sh brings one" >&2; exit 1; }
    use_wine_prefix "$build/wineprefix"
    [ -d "$WINEPREFIX" ] || { echo "wine-run: no Wine prefix at $WINEPREFIX; scripts/wine-tests.sh makes it" >&2; exit 1; }
    # DLLs from the dependency prefix (Qt, QCoro, libzip, OpenSSL), Debian's MinGW (zlib, winpthreads) and the compiler.
    local gcc_runtime paths
    gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
    # Every Wine command writes to files: the first one starts Wine's own processes, which keep what it was given
    # open, and ctest waits for its pipes to close.
    winepath -w "$out" "$deps/bin" /usr/x86_64-w64-mingw32/lib "$gcc_runtime" </dev/null >"$results/$name.paths" 2>/dev/null
    mapfile -t paths <"$results/$name.paths"
    [ ${#paths[@]} -eq 4 ] || { echo "wine-run: winepath failed:" "${paths[@]}" >&2; exit 1; }
    rm -f "$results/$name.paths"
    export WINEPATH="${paths[1]};${paths[2]};${paths[3]}"
    # Qt Test writes to the debugger channel under Wine unless given a file.
    args=(-o "${paths[0]},txt")
    # Wine passes no QT_* variable on: a program with a QApplication gets the platform ctest sets as an argument,
    # except tst_stopping, which tests the platform's own windows (on the display).
    # Not grep -q: it stops reading at the match, and pipefail then fails on objdump's broken pipe.
    if [ -n "${QT_QPA_PLATFORM:-}" ] && [ "$name" != tst_stopping ] &&
        x86_64-w64-mingw32-objdump -p "$program" | grep 'DLL Name: Qt6Gui.dll' >/dev/null &&
        ! grep -qE 'QTEST_(GUILESS|APPLESS)_MAIN' "$here/../tests/$name.cpp" 2>/dev/null; then
        args+=(-platform "$QT_QPA_PLATFORM")
    fi
}

# Sets rc to the program's exit code (124 when it ran out of time) and hung to 1 when it was stopped after its end.
run() {
    timeout "${THORNMERE_WINE_TIMEOUT:-300}" wine "$program" "${args[@]}" "$@" </dev/null >"$results/$name.log" 2>&1 &
    local pid=$! finished_at=
    hung=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ -z "$finished_at" ]; then
            grep -q '^\*\*\*\*\*\*\*\*\* Finished testing' "$out" 2>/dev/null && finished_at=$SECONDS
        elif [ $((SECONDS - finished_at)) -ge "$grace" ]; then
            hung=1
            kill "$pid" 2>/dev/null || true
            break
        fi
        sleep 1
    done
    rc=0
    wait "$pid" || rc=$?
}

# Sets verdict and notes. A program is KNOWN when it ended by itself and each of its failures is in a test function
# the list names.
judge() {
    totals=$(grep -m1 '^Totals:' "$out" 2>/dev/null || true)
    notes=()
    if [ "$rc" -eq 0 ] && [ "$hung" = 0 ] && [[ $totals == *" 0 failed"* ]]; then
        verdict=PASS
        return
    fi
    verdict=KNOWN
    local timed= listed line known=0
    [ "$rc" -ne 124 ] || timed=", timed out"
    if [ -z "$totals" ]; then
        verdict=FAIL
        notes+=("no result: exit code $rc$timed")
    elif [ "$hung" = 1 ]; then
        verdict=FAIL
        notes+=("finished, then did not exit within $grace s: stopped")
    elif [[ $totals == *" 0 failed"* ]]; then
        verdict=FAIL
        notes+=("finished, then exit code $rc$timed")
    fi
    listed=$(sed 's/#.*//; s/[[:space:]]*$//; /^$/d' "$here/../tests/wine-known-failures.txt")
    while IFS= read -r line; do
        # "FAIL!  : Class::function(row) message"
        if grep -qxF "$(sed -E 's/^FAIL! +: ([^(]*)\(.*/\1/' <<<"$line")" <<<"$listed"; then
            known=$((known + 1))
            notes+=("known: $line")
        else
            verdict=FAIL
            notes+=("$line")
        fi
    done < <(grep '^FAIL!' "$out" 2>/dev/null || true)
    # Qt Test counts failures without a FAIL! line too, such as an unexpected pass.
    if [ "$verdict" = KNOWN ] && [[ $totals != *" $known failed"* ]]; then
        verdict=FAIL
        notes+=("a failure with no FAIL! line")
    fi
}

prepare
start=$SECONDS
run "$@"
judge
echo "$verdict" >"$results/$name.verdict"
if [ "$verdict" = FAIL ] && [ -f "$out" ]; then cat "$out"; fi
printf '%s %s  %s  %ds\n' "$name" "$verdict" "${totals:-no result (exit code $rc)}" $((SECONDS - start))
if [ ${#notes[@]} -gt 0 ]; then printf '    %s\n' "${notes[@]:0:20}"; fi
[ "$verdict" = PASS ]
