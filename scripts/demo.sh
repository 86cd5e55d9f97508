#!/usr/bin/env bash
# Runs the launcher against the local demo community, with every Windows folder inside ./sandbox.
# Without a display it runs under Xvfb, saves ./sandbox/screenshot.png after a few seconds and stops.
# Arguments go to the demo server (bash scripts/demo.sh --help lists them), e.g. --only-known-mods.
#   THORNMERE_DEMO_PORT  port of the demo community (default 47615; 0 for any free port)
#   THORNMERE_DEMO_WAIT  seconds before the screenshot (default 8)
#   THORNMERE_DEMO_BUILD build folder (default build)
#   THORNMERE_DEMO_NO_GAME=1  no stand-in Vintage Story in the sandbox, so the pack card asks for the game
# The sandbox is kept between runs, so what was installed stays installed; delete ./sandbox to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${THORNMERE_DEMO_BUILD:-build}

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target thornmere_demo_server thornmere_demo_launcher

for arg in "$@"; do
    case "$arg" in
    -h | --help | -\? | --help-all) exec "$build/tools/demo/thornmere_demo_server" --help ;;
    esac
done

sandbox=$root/sandbox
mkdir -p "$sandbox"/{Roaming,Local,ProgramFiles,home,runtime}
chmod 700 "$sandbox/runtime"
export APPDATA=$sandbox/Roaming
export LOCALAPPDATA=$sandbox/Local
export ProgramFiles=$sandbox/ProgramFiles
export HOME=$sandbox/home
export XDG_RUNTIME_DIR=$sandbox/runtime
export THORNMERE_DEMO_PLAYLOG=$sandbox/play.log

settings=$sandbox/demo-settings.json
rm -f "$settings"
server_args=(--port "${THORNMERE_DEMO_PORT:-47615}" --settings-file "$settings")
if [ "${THORNMERE_DEMO_NO_GAME:-0}" = 1 ]; then
    rm -rf "$APPDATA/Vintagestory"
else
    server_args+=(--standin-appdata "$APPDATA")
fi
"$build/tools/demo/thornmere_demo_server" "${server_args[@]}" "$@" >"$sandbox/server.log" 2>&1 &
server_pid=$!
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT

for _ in $(seq 1 150); do
    [ -s "$settings" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "The demo community did not start:" >&2
        cat "$sandbox/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
[ -s "$settings" ] || { echo "The demo community did not start in time" >&2; exit 1; }
head -n 1 "$sandbox/server.log"
export THORNMERE_DEMO_SETTINGS=$settings

launcher=$build/tools/demo/thornmere_demo_launcher
if [ -n "${DISPLAY:-}" ]; then
    "$launcher"
else
    shot=$sandbox/screenshot.png
    rm -f "$shot"
    xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        "$1" >"$4" 2>&1 &
        pid=$!
        sleep "$2"
        import -window root "$3"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    ' _ "$launcher" "${THORNMERE_DEMO_WAIT:-8}" "$shot" "$sandbox/launcher.log"
    if [ -s "$shot" ]; then
        echo "Screenshot of the launcher: $shot"
    else
        echo "No screenshot was taken; see $sandbox/launcher.log" >&2
        exit 1
    fi
fi
