#!/usr/bin/env bash
# Tests the launcher updating itself under Wine, in a fresh prefix of its own (build-windows/update-test/wine),
# against the demo community (the Linux build's demo server) serving a newer launcher and its update file:
# - installed: the old version's setup installed silently, the installed launcher started, the update offered,
#   Update clicked (THORNMERE_CLICK_UPDATE_AFTER_MS), the setup run silently over it and the new version
#   relaunched; the player's data kept;
# - portable: an unpacked zip updated in place, its old files removed at the next start, and then a new version
#   that exits at once rolled back, the running version staying.
# The launchers are the demo entry (the same program, taking its settings and CA from the demo server) packed as
# ThornmereLauncher.exe: the old one at the build's version, a newer one one patch up (thornmere_demo_launcher_next)
# and, for the roll-back, the stand-in launcher that fails to start. Screenshots go to build-windows/update-test/.
# Needs scripts/windows.sh to have run (with the tests). Exits non-zero at the first check that fails.
#   THORNMERE_WIN_BUILD  build folder (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
build=$root/${THORNMERE_WIN_BUILD:-build-windows}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
package=$build/package/ThornmereLauncher-$version-windows-x64
old_exe=$build/tools/demo/thornmere_demo_launcher.exe
next_exe=$build/tools/demo/thornmere_demo_launcher_next.exe
standin=$build/tests/thornmere_standin_launcher.exe
for f in "$package/ThornmereLauncher.exe" "$old_exe" "$next_exe" "$standin"; do
    [ -e "$f" ] || { echo "wine-update-test: no $f; run scripts/windows.sh first" >&2; exit 1; }
done
next_version=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
broken_version=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 2 }' <<<"$version")

work=$build/update-test
rm -rf "$work"
mkdir -p "$work/packages" "$work/serve"
fail() { echo "wine-update-test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A package folder as windows.sh lays it out, with `exe` as its ThornmereLauncher.exe, zipped beside it.
make_package() {  # version exe
    local name=ThornmereLauncher-$1-windows-x64
    cp -r "$package" "$work/packages/$name"
    cp "$2" "$work/packages/$name/ThornmereLauncher.exe"
    (cd "$work/packages" && zip -qr -9 "$work/packages/$name.zip" "$name")
}
step "packages of $version, $next_version and $broken_version"
make_package "$version" "$old_exe"
make_package "$next_version" "$next_exe"
{ cat "$standin"; printf '\n#standin-launcher: fail\n'; } >"$work/broken.exe"
make_package "$broken_version" "$work/broken.exe"
for v in "$version" "$next_version"; do
    bash scripts/make-setup.sh "$work/packages/ThornmereLauncher-$v-windows-x64" "$v" \
        "$work/packages/ThornmereLauncher-$v-setup.exe"
done

# What the demo community publishes: the update file and the packages it names, side by side.
publish() {  # version, with a setup or not
    local v=$1 zip=ThornmereLauncher-$1-windows-x64.zip setup=ThornmereLauncher-$1-setup.exe entries
    rm -f "$work/serve/"*
    cp "$work/packages/$zip" "$work/serve/"
    entries="\"portable\": {\"url\": \"$zip\", \"size\": $(stat -c %s "$work/serve/$zip"), \"sha256\": \"$(sha256sum "$work/serve/$zip" | cut -d' ' -f1)\"}"
    if [ -f "$work/packages/$setup" ]; then
        cp "$work/packages/$setup" "$work/serve/"
        entries="\"setup\": {\"url\": \"$setup\", \"size\": $(stat -c %s "$work/serve/$setup"), \"sha256\": \"$(sha256sum "$work/serve/$setup" | cut -d' ' -f1)\"}, $entries"
    fi
    printf '{"version": "%s", "changes": "Faster downloads.\\nThe banner you are reading.", "packages": {%s}}\n' \
        "$v" "$entries" >"$work/serve/launcher-update.json.part"
    mv "$work/serve/launcher-update.json.part" "$work/serve/launcher-update.json"
}
publish "$next_version"

use_wine_prefix "$work/wine"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
finish() {
    stop_demo_server
    wineserver -k 2>/dev/null || true
    stop_private_xvfb
}
trap finish EXIT
start_private_xvfb "$work/display"
ensure_wine_prefix wine-update-test

settings=$work/demo-settings.json
start_demo_server "$root/build/tools/demo/thornmere_demo_server" "$settings" "$work/server.log" --port 0 \
    --launcher-updates "$work/serve" --slow-launcher-downloads
sed -i 's|"ca_certificate": "/|"ca_certificate": "Z:/|' "$settings"
export THORNMERE_DEMO_SETTINGS="Z:$settings"

unix_path() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
local_appdata=$(unix_path LOCALAPPDATA)
state=$local_appdata/ThornmereLauncher
inst="$local_appdata/Programs/Thornmere Launcher"

# Waits up to $1 seconds for the condition in the rest of the arguments.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq 1 $((seconds * 5))); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}
same_file() { cmp -s "$1" "$2"; }
shot() { import -window root "$work/$1.png"; echo "   screenshot $work/$1.png"; }
# A launcher window on the display: the program runs and has shown itself.
window_shown() { xdotool search --name '^Thornmere Launcher$' >/dev/null 2>&1; }
# The player's data: the state folder and a file of theirs in it, and the game's Mods folder.
mods=$(unix_path APPDATA)/VintagestoryData/Mods
mkdir -p "$state" "$mods"
echo "the player's own" >"$state/player-note.txt"
echo "a mod" >"$mods/some-mod.zip"
data_kept() { [ "$(cat "$state/player-note.txt")" = "the player's own" ] && [ -f "$mods/some-mod.zip" ]; }

step "installing $version silently"
wine "$work/packages/ThornmereLauncher-$version-setup.exe" /S || fail "the setup exited with $?"
wineserver -w
same_file "$inst/ThornmereLauncher.exe" "$old_exe" || fail "the installed launcher is not version $version"
[ -f "$inst/Uninstall.exe" ] || fail "no Uninstall.exe beside the installed launcher"

step "the installed launcher offers $next_version and updates through its setup"
(cd "$inst" && THORNMERE_CLICK_UPDATE_AFTER_MS=6000 wine ./ThornmereLauncher.exe >"$work/installed.log" 2>&1 &)
wait_for 120 window_shown || fail "the installed launcher showed no window"
sleep 4
shot installed-offer
sleep 3
shot installed-progress
wait_for 180 same_file "$inst/ThornmereLauncher.exe" "$next_exe" || fail "the setup did not install $next_version"
wait_for 120 window_shown || fail "the new version was not started after the setup"
sleep 8
shot installed-restarted
window_shown || fail "no launcher runs after the update"
data_kept || fail "the player's data changed"
entries=$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' |
    grep -ci thornmere || true)
[ "$entries" = 1 ] || fail "$entries uninstall entries after the update"
version_value=$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ThornmereLauncher' \
    /v DisplayVersion 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[ "$version_value" = "$next_version" ] || fail "the uninstall entry says $version_value"
wineserver -k 2>/dev/null || true
wineserver -w

step "a portable copy of $version updates in place"
portable_root=$WINEPREFIX/drive_c/Portable
mkdir -p "$portable_root"
unzip -q "$work/packages/ThornmereLauncher-$version-windows-x64.zip" -d "$portable_root"
portable=$portable_root/ThornmereLauncher-$version-windows-x64
echo "kept" >"$portable/my-notes.txt"
(cd "$portable" && THORNMERE_CLICK_UPDATE_AFTER_MS=4000 wine ./ThornmereLauncher.exe >"$work/portable.log" 2>&1 &)
wait_for 120 window_shown || fail "the portable launcher showed no window"
sleep 2
shot portable-offer
sleep 4
shot portable-progress
wait_for 180 same_file "$portable/ThornmereLauncher.exe" "$next_exe" || fail "the portable copy was not replaced"
wait_for 60 test -f "$portable/.thornmere-update/started" || fail "the new version did not confirm its start"
sleep 6
shot portable-restarted
window_shown || fail "no launcher runs after the portable update"
[ "$(cat "$portable/my-notes.txt")" = kept ] || fail "a file of the player's in the folder changed"
[ -f "$portable/.thornmere-update/old/ThornmereLauncher.exe" ] || fail "the old version was not kept aside"
data_kept || fail "the player's data changed"
wineserver -k 2>/dev/null || true
wineserver -w
diff -rq "$work/packages/ThornmereLauncher-$next_version-windows-x64" "$portable" |
    grep -v -e "Only in $portable: my-notes.txt" -e "Only in $portable: .thornmere-update" |
    grep . && fail "the portable folder differs from $next_version's package"

step "the next start removes the old version's files"
(cd "$portable" && wine ./ThornmereLauncher.exe >"$work/portable-next.log" 2>&1 &)
wait_for 120 window_shown || fail "the updated portable launcher showed no window"
wait_for 30 test ! -e "$portable/.thornmere-update" || fail "the old version's files stayed"
wineserver -k 2>/dev/null || true
wineserver -w

step "a new version that fails to start is rolled back"
publish "$broken_version"
(cd "$portable" && THORNMERE_CLICK_UPDATE_AFTER_MS=0 wine ./ThornmereLauncher.exe >"$work/rollback.log" 2>&1 &)
wait_for 120 window_shown || fail "the portable launcher showed no window"
# The stand-in notes its start beside itself, in a file no package holds.
wait_for 180 test -f "$portable/standin-launcher.log" || fail "the failing version was never started"
wait_for 60 same_file "$portable/ThornmereLauncher.exe" "$next_exe" || fail "the failed version was not rolled back"
sleep 5
shot rollback
window_shown || fail "the running launcher did not stay after the roll-back"
rm -f "$portable/standin-launcher.log"
[ ! -e "$portable/.thornmere-update" ] || fail "the roll-back left $(ls -A "$portable/.thornmere-update")"
data_kept || fail "the player's data changed"
step "signatures: what Wine's WinVerifyTrust makes of signed programs"
samples=$work/signed-samples
mkdir -p "$samples"
make_test_certificate "$samples" publisher "/CN=Thornmere Test Publisher/O=The Thornmere community"
make_test_certificate "$samples" other "/CN=Someone Else/O=Another Publisher"
export THORNMERE_SIGN_PASSWORD=thornmere-test
cp "$standin" "$samples/unsigned.exe"
for name in publisher publisher-again other; do cp "$standin" "$samples/$name.exe"; done
THORNMERE_SIGN_PFX=$samples/publisher.pfx bash scripts/sign-file.sh "$samples/publisher.exe" "$samples/publisher-again.exe"
THORNMERE_SIGN_PFX=$samples/other.pfx bash scripts/sign-file.sh "$samples/other.exe"
unset THORNMERE_SIGN_PASSWORD
cp "$samples/publisher.exe" "$samples/tampered.exe"
printf 'X' | dd of="$samples/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
deps=$(sed -n 's/^THORNMERE_WIN_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -d "$build/wineprefix" ] || fail "no test prefix in $build/wineprefix; run scripts/wine-tests.sh first"
THORNMERE_SIGNED_SAMPLES="Z:$samples" bash scripts/wine-run.sh "$deps" "$build" "$build/tests/tst_selfupdate.exe" \
    signed_updates || fail "the signature checks failed under Wine (see $build/wine-tests/tst_selfupdate.txt)"
grep '^QINFO' "$build/wine-tests/tst_selfupdate.txt" | sort -u

echo "wine-update-test: all checks passed"
