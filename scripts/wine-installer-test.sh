#!/usr/bin/env bash
# Tests the per-user setup under Wine, in a fresh prefix of its own (build-windows/installer-test/wine):
# a silent install of the setup scripts/windows.sh made (files, Start-menu shortcut, every value of the uninstall
# entry), the installed launcher started, a newer setup (signed with a test certificate, from a package that
# lacks a folder of the old one) refused while that launcher runs and waiting for it to exit, then upgrading
# in place and relaunching it, and a silent uninstall that leaves the player's data. Before that, signing
# without Wine: the launcher signed with scripts/sign-file.sh, its signer checked, and a certificate of another
# publisher refused. Screenshots go to build-windows/installer-test/*.png.
# The test certificates are made anew each run in build-windows/test-certificates/: publisher.pfx and
# other-publisher.pfx (password "thornmere-test"), with their certificates as .pem.
# Needs scripts/windows.sh to have run. Exits non-zero at the first check that fails.
#   THORNMERE_WIN_BUILD  build folder (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
build=$root/${THORNMERE_WIN_BUILD:-build-windows}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
setup=$build/ThornmereLauncher-$version-setup.exe
package=$build/package/ThornmereLauncher-$version-windows-x64
[ -n "$version" ] && [ -f "$setup" ] && [ -d "$package" ] ||
    { echo "wine-installer-test: run scripts/windows.sh first" >&2; exit 1; }

work=$build/installer-test
rm -rf "$work"
mkdir -p "$work"
fail() { echo "wine-installer-test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "test certificates in $build/test-certificates"
certs=$build/test-certificates
rm -rf "$certs" && mkdir -p "$certs"
make_test_certificate "$certs" publisher "/CN=Thornmere Test Publisher/O=The Thornmere community"
make_test_certificate "$certs" other-publisher "/CN=Someone Else/O=Another Publisher"
export THORNMERE_SIGN_PASSWORD=thornmere-test

# "Succeeded" when FILE is signed by the certificate CA.pem and unchanged since.
signed_by() {  # file ca.pem
    osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1 && grep -qx 'Succeeded' "$work/verify.log"
}

step "signing a copy of the launcher"
cp "$package/ThornmereLauncher.exe" "$work/signed.exe"
THORNMERE_SIGN_PFX=$certs/publisher.pfx bash scripts/sign-file.sh "$work/signed.exe"
signed_by "$work/signed.exe" "$certs/publisher.pem" ||
    fail "the signed launcher does not verify: $(cat "$work/verify.log")"
grep -q 'Subject: /CN=Thornmere Test Publisher/O=The Thornmere community' "$work/verify.log" ||
    fail "the signature names another signer: $(grep Subject "$work/verify.log")"
! signed_by "$work/signed.exe" "$certs/other-publisher.pem" || fail "the launcher verifies against another publisher"
! signed_by "$package/ThornmereLauncher.exe" "$certs/publisher.pem" || fail "the unsigned launcher verifies"
# One byte changed after signing: the signature no longer holds.
printf 'X' | dd of="$work/signed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
! signed_by "$work/signed.exe" "$certs/publisher.pem" || fail "a changed launcher still verifies"
if THORNMERE_SIGN_PFX=$certs/publisher.pfx THORNMERE_SIGN_PASSWORD=wrong \
    bash scripts/sign-file.sh "$work/signed.exe" 2>/dev/null; then
    fail "signing with a wrong password succeeded"
fi

# The newer version: one folder of the old one gone, a file it never had, the version one patch up; signed.
newer_version=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
newer_package=$work/newer-package
cp -r "$package" "$newer_package"
[ -d "$newer_package/licenses/fonts" ] || fail "the package has no licenses/fonts folder to leave out"
rm -r "$newer_package/licenses/fonts"
echo "only in $newer_version" >"$newer_package/licenses/ADDED.txt"
newer_setup=$work/ThornmereLauncher-$newer_version-setup.exe
step "a signed setup of $newer_version"
THORNMERE_SIGN_PFX=$certs/publisher.pfx bash scripts/make-setup.sh "$newer_package" "$newer_version" "$newer_setup"
THORNMERE_SIGN_PFX=$certs/publisher.pfx bash scripts/sign-file.sh "$newer_setup"
signed_by "$newer_setup" "$certs/publisher.pem" || fail "the signed setup does not verify: $(cat "$work/verify.log")"
unset THORNMERE_SIGN_PASSWORD

use_wine_prefix "$work/wine"
# No menu entries on this machine for the test's shortcuts.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
finish() {
    wineserver -k 2>/dev/null || true
    stop_private_xvfb
}
trap finish EXIT
start_private_xvfb "$work/display"
ensure_wine_prefix wine-installer-test

unix_path() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
local_appdata=$(unix_path LOCALAPPDATA)
appdata=$(unix_path APPDATA)
win_local_appdata=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
inst="$local_appdata/Programs/Thornmere Launcher"
win_inst="$win_local_appdata\\Programs\\Thornmere Launcher"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Thornmere Launcher.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ThornmereLauncher'

# The install folder holds the package's files, unchanged, and the uninstaller, the list, and EXTRA... only.
check_files() {  # package-folder extra-names...
    local from=$1 expected
    shift
    expected=$(printf 'Only in %s: %s\n' "$inst" Uninstall.exe "$inst" installed-files.txt; for x in "$@"; do
        printf 'Only in %s: %s\n' "$inst" "$x"; done | LC_ALL=C sort)
    local got
    got=$(diff -rq "$from" "$inst" | sed "s|^Only in $inst/*: |Only in $inst: |" | LC_ALL=C sort || true)
    [ "$got" = "$expected" ] || fail "the install folder differs from $(basename "$from"):"$'\n'"$got"
    [ -s "$inst/Uninstall.exe" ] || fail "no Uninstall.exe"
}

reg_value() {  # name: prints "TYPE VALUE"
    wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 \{4\}\(REG_[A-Z]*\) \{4\}\(.*\)$/\1 \2/p"
}
check_entry() {  # version package-folder
    local want name
    declare -A want=(
        [DisplayName]="REG_SZ Thornmere Launcher"
        [DisplayVersion]="REG_SZ $1"
        [Publisher]="REG_SZ The Thornmere community"
        [DisplayIcon]="REG_SZ $win_inst\\ThornmereLauncher.exe,0"
        [EstimatedSize]="REG_DWORD $(printf '0x%x' "$(du -sk "$2" | cut -f1)")"
        [InstallLocation]="REG_SZ $win_inst"
        [UninstallString]="REG_SZ \"$win_inst\\Uninstall.exe\""
        [QuietUninstallString]="REG_SZ \"$win_inst\\Uninstall.exe\" /S"
        [NoModify]="REG_DWORD 0x1"
        [NoRepair]="REG_DWORD 0x1"
    )
    for name in "${!want[@]}"; do
        [ "$(reg_value "$name")" = "${want[$name]}" ] ||
            fail "the uninstall entry's $name is '$(reg_value "$name")', not '${want[$name]}'"
    done
    local entries
    entries=$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
        tr -d '\r' | grep -ci 'thornmere' || true)
    [ "$entries" = 1 ] || fail "$entries uninstall entries name Thornmere, not one"
}

check_shortcut() {
    [ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
    # A .lnk holds its target's path; NSIS writes it in the ANSI and the UTF-16 forms.
    strings -a "$shortcut" | grep -qiF "$win_inst\\ThornmereLauncher.exe" ||
        strings -a -el "$shortcut" | grep -qiF "$win_inst\\ThornmereLauncher.exe" ||
        fail "the shortcut does not point at $win_inst\\ThornmereLauncher.exe"
}

step "installing $(basename "$setup") silently"
wine "$setup" /S || fail "the setup exited with $?"
wineserver -w
check_files "$package"
check_entry "$version" "$package"
check_shortcut
# The list names every file and folder of the package, so the uninstaller takes exactly those.
diff <(tr -d '\r' <"$inst/installed-files.txt" | tr '\\' / | sed 's|/$||' | LC_ALL=C sort) \
    <(cd "$package" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) >/dev/null ||
    fail "installed-files.txt does not list the package's files and folders"

# The launcher as a player starts it. It has no community settings here: it starts and shows its window.
launcher_pids() { pgrep -f 'Programs.Thornmere Launcher.ThornmereLauncher\.exe' || true; }
step "starting the installed launcher"
(cd "$inst" && exec wine "$win_inst\\ThornmereLauncher.exe" >"$work/launcher.log" 2>&1) &
launcher=$!
sleep 15
kill -0 "$launcher" 2>/dev/null || fail "the installed launcher exited at once: $(cat "$work/launcher.log")"
import -window root "$work/installed.png"
echo "screenshot: $work/installed.png"

# A player's own file in the install folder is not the setup's to remove.
echo "mine" >"$inst/player-notes.txt"

step "the newer setup while the launcher runs: it waits, then gives up and changes nothing"
rc=0
wine "$newer_setup" /S || rc=$?
[ "$rc" = 2 ] || fail "the setup ended with $rc while the launcher ran, not 2"
[ "$(reg_value DisplayVersion)" = "REG_SZ $version" ] || fail "the setup that gave up changed the entry"
check_files "$package" player-notes.txt
kill -0 "$launcher" 2>/dev/null || fail "the launcher did not survive the setup that gave up"

step "the newer setup with /relaunch, the launcher quitting after it started"
wine "$newer_setup" /S /relaunch >"$work/upgrade.log" 2>&1 &
upgrade=$!
sleep 5
kill -0 "$upgrade" 2>/dev/null || fail "the setup did not wait for the launcher to exit"
[ "$(reg_value DisplayVersion)" = "REG_SZ $version" ] || fail "the setup changed the entry before the launcher exited"
kill "$launcher"
wait "$launcher" 2>/dev/null || true
rc=0
wait "$upgrade" || rc=$?
[ "$rc" = 0 ] || fail "the upgrade exited with $rc"
check_files "$newer_package" player-notes.txt
check_entry "$newer_version" "$newer_package"
check_shortcut
[ ! -e "$inst/licenses/fonts" ] || fail "the old version's licenses/fonts folder was left behind"
signed_by "$inst/Uninstall.exe" "$certs/publisher.pem" ||
    fail "the signed setup's uninstaller is not signed: $(cat "$work/verify.log")"
for _ in $(seq 1 30); do [ -n "$(launcher_pids)" ] && break; sleep 1; done
[ -n "$(launcher_pids)" ] || fail "the setup did not start the launcher again"
sleep 10
[ -n "$(launcher_pids)" ] || fail "the relaunched launcher exited"
import -window root "$work/relaunched.png"
echo "screenshot: $work/relaunched.png"
# Its launcher is the one it started; the prefix is this test's own.
wineserver -k
wineserver -w 2>/dev/null || true

step "player data, then a silent uninstall"
data=(
    "$local_appdata/ThornmereLauncher/library.json"
    "$local_appdata/ThornmereLauncher/games/cinderbrook/Cinderbrook.exe"
    "$appdata/VintagestoryData/Mods/somemod_1.0.0.zip"
    "$inst/player-notes.txt"
)
for f in "${data[@]}"; do
    mkdir -p "$(dirname "$f")"
    echo "player data: $f" >"$f"
done
# The list is a file in a folder the player can write to: names reaching out of the folder are not followed.
outside=("$local_appdata/Programs/outside.txt" "$local_appdata/outside.txt")
for f in "${outside[@]}"; do echo "not the setup's" >"$f"; done
printf '%s\r\n' '..\outside.txt' 'licenses\..\..\outside.txt' "$win_local_appdata\\Programs\\outside.txt" \
    "${win_local_appdata#?:}\\outside.txt" "\\\\?\\$win_local_appdata\\outside.txt" >>"$inst/installed-files.txt"
quiet=$(reg_value QuietUninstallString)
quiet=${quiet#REG_SZ }
[[ $quiet == '"'*'" /S' ]] || fail "the quiet uninstall command is $quiet"
uninstaller=${quiet#\"}
uninstaller=${uninstaller%\" /S}
wine "$uninstaller" /S || fail "the uninstaller exited with $?"
# The uninstaller runs on from a copy of itself in the temporary folder.
wineserver -w
! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry is still there"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
left=$(cd "$inst" && find . -mindepth 1 | sed 's|^\./||')
[ "$left" = player-notes.txt ] || fail "the uninstaller left or removed more than the player's file: $left"
for f in "${data[@]}"; do
    [ "$(cat "$f" 2>/dev/null)" = "player data: $f" ] || fail "the uninstall touched $f"
done
for f in "${outside[@]}"; do
    [ "$(cat "$f" 2>/dev/null)" = "not the setup's" ] ||
        fail "the uninstaller followed the list out of its folder to $f"
    rm "$f"
done
rm "$inst/player-notes.txt"

echo "wine-installer-test: PASS"
