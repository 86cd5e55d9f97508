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
source scripts/lib.sh
root=$PWD
build=${THORNMERE_DEMO_BUILD:-build}

bash scripts/install-deps.sh
configure_build "$build"
build_targets "$build" thornmere_demo_server thornmere_demo_launcher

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

server_args=(--port "${THORNMERE_DEMO_PORT:-47615}")
if [ "${THORNMERE_DEMO_NO_GAME:-0}" = 1 ]; then
    rm -rf "$APPDATA/Vintagestory"
else
    server_args+=(--standin-appdata "$APPDATA")
fi
finish() {
    stop_demo_server
    stop_private_xvfb
}
trap finish EXIT
settings=$sandbox/demo-settings.json
start_demo_server "$build/tools/demo/thornmere_demo_server" "$settings" "$sandbox/server.log" "${server_args[@]}" "$@"
export THORNMERE_DEMO_SETTINGS=$settings

launcher=$build/tools/demo/thornmere_demo_launcher
if [ -n "${DISPLAY:-}" ]; then
    "$launcher"
else
    shot=$sandbox/screenshot.png
    rm -f "$shot"
    start_private_xvfb "$sandbox/display"
    "$launcher" >"$sandbox/launcher.log" 2>&1 &
    launcher_pid=$!
    sleep "${THORNMERE_DEMO_WAIT:-8}"
    import -window root "$shot" || true
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
    if [ -s "$shot" ]; then
        echo "Screenshot of the launcher: $shot"
    else
        echo "No screenshot was taken; see $sandbox/launcher.log" >&2
        exit 1
    fi
fi
