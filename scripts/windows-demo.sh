#!/usr/bin/env bash
# Runs the packed Windows launcher under Wine against the local demo community: unzips the package made by
# scripts/windows.sh into a fresh Wine prefix, puts the demo entry (the same program, taking its settings and
# the demo CA from the demo server) beside ThornmereLauncher.exe, and starts the demo server on Linux, whose
# games are then made from the Windows stand-in program.
# Without a display it runs under Xvfb, saves sandbox-windows/screenshot.png after a few seconds and stops.
# Arguments go to the demo server (bash scripts/demo.sh --help lists them).
#   THORNMERE_WIN_BUILD   Windows build folder (default build-windows)
#   THORNMERE_DEMO_PORT   port of the demo community (default 47615)
#   THORNMERE_DEMO_WAIT   seconds before the screenshot (default 20: Wine starts slowly)
#   THORNMERE_DEMO_KEEP=1 keep the Wine prefix of the last run, and what was installed in it
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
build=${THORNMERE_WIN_BUILD:-build-windows}
zip_file="$(ls "$build"/ThornmereLauncher-*-windows-x64.zip 2>/dev/null | head -n1 || true)"
demo_exe="$build/tools/demo/thornmere_demo_launcher.exe"
standin_exe="$build/tests/thornmere_standin_game.exe"
[ -f "$zip_file" ] && [ -f "$demo_exe" ] && [ -f "$standin_exe" ] || { echo "windows-demo: run scripts/windows.sh first" >&2; exit 1; }

# The demo server runs natively.
bash scripts/install-deps.sh
configure_build build >/dev/null
build_targets build thornmere_demo_server >/dev/null

sandbox=$root/sandbox-windows
use_wine_prefix "$sandbox/wine"
if [ "${THORNMERE_DEMO_KEEP:-0}" != 1 ]; then
    rm -rf "$sandbox"
fi
mkdir -p "$sandbox"

finish() {
    stop_demo_server
    wineserver -k 2>/dev/null || true
    stop_private_xvfb
}
trap finish EXIT
# A display for Wine: the caller's, or a private Xvfb one.
headless=0
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    start_private_xvfb "$sandbox/display"
fi
ensure_wine_prefix windows-demo
install_dir="$WINEPREFIX/drive_c/Thornmere"
rm -rf "$install_dir" && mkdir -p "$install_dir"
unzip -q "$zip_file" -d "$install_dir"
app_dir="$(ls -d "$install_dir"/ThornmereLauncher-*)"
cp "$demo_exe" "$app_dir/"
echo "windows-demo: unpacked $(basename "$zip_file") into C:\\Thornmere"

# Wine's profile folders are its own; the stand-in Vintage Story goes into Wine's APPDATA.
appdata="$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")"
# The stand-in games write a line to this log when they start.
export THORNMERE_DEMO_PLAYLOG=$sandbox/play.log
settings=$sandbox/demo-settings.json
start_demo_server build/tools/demo/thornmere_demo_server "$settings" "$sandbox/server.log" \
    --port "${THORNMERE_DEMO_PORT:-47615}" --standin-appdata "$appdata" --standin-program "$standin_exe" "$@"
# The CA path the server wrote is a Linux one; Wine shows the Linux root as drive Z:.
sed -i 's|"ca_certificate": "/|"ca_certificate": "Z:/|' "$settings"
export THORNMERE_DEMO_SETTINGS="Z:$settings"

cd "$app_dir"
if [ "$headless" = 0 ]; then
    wine ./thornmere_demo_launcher.exe
else
    shot=$sandbox/screenshot.png
    wine ./thornmere_demo_launcher.exe >"$sandbox/launcher.log" 2>&1 &
    disown
    sleep "${THORNMERE_DEMO_WAIT:-20}"
    import -window root "$shot"
    echo "windows-demo: screenshot of the launcher: $shot"
fi
