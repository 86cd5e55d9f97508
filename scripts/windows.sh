#!/usr/bin/env bash
# Builds the Windows release on Debian 12: the dependency prefix (scripts/windows-deps.sh, built once and reused),
# then the launcher, the tests and the demo cross-built with MinGW-w64 into build-windows/, the package folder
# laid out by `cmake --install`, build-windows/ThornmereLauncher-<version>-windows-x64.zip, the per-user setup
# build-windows/ThornmereLauncher-<version>-setup.exe (scripts/make-setup.sh), and the update file naming both
# (build-windows/<last segment of UPDATE_URL>, or launcher-update.json), with the text of windows/changes.txt.
# Arguments go to CMake, e.g. the deploy-time settings -DSUPABASE_URL=… -DSUPABASE_ANON_KEY=… -DSITE_HOST=…
# -DUPDATE_URL=…, and -DSIGN_PFX=cert.pfx to sign the launcher, the uninstaller and the setup (password in
# THORNMERE_SIGN_PASSWORD; THORNMERE_SIGN_PFX in the environment serves as well and takes precedence).
#   THORNMERE_WIN_BUILD  build folder (default build-windows)
#   THORNMERE_JOBS       parallel jobs for the project build (default: the number of cores)
# Run the tests under Wine afterwards with scripts/wine-tests.sh: the build names scripts/wine-run.sh as ctest's
# emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${THORNMERE_WIN_BUILD:-build-windows}
jobs=${THORNMERE_JOBS:-$(nproc)}

# Its lines are shown as they come (through the inherited stderr: opening /dev/stderr anew fails where that is
# a file of another user); its last line names the prefix.
prefix="$(bash scripts/windows-deps.sh | tee >(cat >&2) | tail -n1)"
[ -f "$prefix/.thornmere-deps" ] || { echo "windows: no dependency prefix" >&2; exit 1; }

echo "== building the launcher, the tests and the demo for Windows in $build"
# A new prefix means new Qt and library locations: start the CMake cache afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "THORNMERE_WIN_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTHORNMERE_WIN_PREFIX:PATH="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh;$prefix;$root/$build" "$@" >/dev/null
cmake --build "$build" -j"$jobs"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
name="ThornmereLauncher-$version-windows-x64"
package="$build/package/$name"
rm -rf "$build/package" && mkdir -p "$build/package"
cmake --install "$build" --prefix "$package" --strip >/dev/null

# What must and must not be in the package.
for f in ThornmereLauncher.exe platforms/qwindows.dll tls/qschannelbackend.dll imageformats/qico.dll \
         Qt6Core.dll Qt6Widgets.dll Qt6Network.dll libzip.dll zlib1.dll libstdc++-6.dll modpack.json \
         assets/thornmere.ico licenses/NOTICE.txt; do
    [ -e "$package/$f" ] || { echo "windows: the package lacks $f" >&2; exit 1; }
done
# The launcher counts itself installed when an Uninstall.exe sits beside it; the zip is the portable copy.
for f in Uninstall.exe installed-files.txt; do
    if [ -n "$(find "$package" -maxdepth 1 -iname "$f")" ]; then
        echo "windows: the package holds $f, which only the setup may put there" >&2
        exit 1
    fi
done
if find "$package" -iname '*openssl*' -o -iname 'libssl*' -o -iname 'libcrypto*' | grep -q .; then
    echo "windows: OpenSSL got into the package; it must use schannel only" >&2
    exit 1
fi
while IFS= read -r -d '' f; do
    if x86_64-w64-mingw32-objdump -h "$f" | grep '\.debug_' >/dev/null; then
        echo "windows: ${f#"$package"/} keeps its debug sections; the install step strips every program and DLL" >&2
        exit 1
    fi
done < <(find "$package" \( -iname '*.dll' -o -iname '*.exe' \) -print0)
if x86_64-w64-mingw32-strings -a "$package/ThornmereLauncher.exe" | grep -qF -e "$root" -e "$prefix"; then
    echo "windows: ThornmereLauncher.exe carries a path of this machine ($root or $prefix)" >&2
    exit 1
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
export THORNMERE_SIGN_PFX=${THORNMERE_SIGN_PFX:-$(cache_value SIGN_PFX)}
if [ -n "$THORNMERE_SIGN_PFX" ]; then
    THORNMERE_SIGN_PFX=$(realpath "$THORNMERE_SIGN_PFX")
    echo "windows: signing with $THORNMERE_SIGN_PFX"
    if x86_64-w64-mingw32-strings -a "$package/ThornmereLauncher.exe" | grep -qF "$THORNMERE_SIGN_PFX"; then
        echo "windows: ThornmereLauncher.exe names the signing certificate" >&2
        exit 1
    fi
    # Before zipping and before the setup packs it: both carry the signed program.
    bash scripts/sign-file.sh "$package/ThornmereLauncher.exe"
fi

zip_file="$root/$build/$name.zip"
rm -f "$zip_file"
(cd "$build/package" && zip -qr -9 "$zip_file" "$name")
echo "windows: package folder $build/package/$name"
echo "windows: $build/$name.zip ($(du -h "$zip_file" | cut -f1))"

setup_file="$root/$build/ThornmereLauncher-$version-setup.exe"
bash scripts/make-setup.sh "$package" "$version" "$setup_file"
if [ -n "$THORNMERE_SIGN_PFX" ]; then
    bash scripts/sign-file.sh "$setup_file"
    for f in "$package/ThornmereLauncher.exe" "$setup_file"; do
        osslsigncode extract-signature -in "$f" -out "$build/signature.der" >/dev/null 2>&1 ||
            { echo "windows: $f carries no signature" >&2; exit 1; }
        rm -f "$build/signature.der"
    done
fi
echo "windows: $build/$(basename "$setup_file") ($(du -h "$setup_file" | cut -f1))"

# The update file: what a community publishes beside the two packages, named as the launcher will ask for it.
update_url=$(cache_value UPDATE_URL)
update_name=launcher-update.json
if [ -n "$update_url" ]; then
    update_name=${update_url%%[?#]*}
    update_name=${update_name##*/}
    [[ $update_name =~ ^[A-Za-z0-9._-]+$ ]] && [[ $update_name != .* ]] ||
        { echo "windows: UPDATE_URL ($update_url) does not end in a file name" >&2; exit 1; }
fi
json_string() {
    local s=$1
    if [[ $s == *[$'\001'-$'\010'$'\013'$'\014'$'\016'-$'\037'$'\177']* ]]; then
        echo "windows: windows/changes.txt holds control characters" >&2
        return 1
    fi
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\r'/}
    s=${s//$'\n'/\\n}
    s=${s//$'\t'/\\t}
    printf '"%s"' "$s"
}
package_entry() {
    printf '{"url": %s, "size": %s, "sha256": "%s"}' "$(json_string "$(basename "$1")")" \
        "$(stat -c %s "$1")" "$(sha256sum "$1" | cut -d' ' -f1)"
}
iconv -f UTF-8 -t UTF-8 windows/changes.txt >/dev/null 2>&1 ||
    { echo "windows: windows/changes.txt is not UTF-8" >&2; exit 1; }
changes=$(cat windows/changes.txt)
[ -n "$changes" ] || { echo "windows: windows/changes.txt is empty" >&2; exit 1; }
changes=$(json_string "$changes")
setup_entry=$(package_entry "$setup_file")
portable_entry=$(package_entry "$zip_file")
update_file="$build/$update_name"
cat >"$update_file.part" <<JSON
{
  "version": $(json_string "$version"),
  "changes": $changes,
  "packages": {
    "setup": $setup_entry,
    "portable": $portable_entry
  }
}
JSON
mv -f "$update_file.part" "$update_file"
echo "windows: $update_file (publish it with the setup and the zip, side by side)"
