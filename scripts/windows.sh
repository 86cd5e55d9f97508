#!/usr/bin/env bash
# Builds the Windows release on Debian 12: the dependency prefix (scripts/windows-deps.sh, built once and reused),
# then the launcher, the tests and the demo cross-built with MinGW-w64 into build-windows/, the package folder
# laid out by `cmake --install`, and build-windows/ThornmereLauncher-<version>-windows-x64.zip.
# Arguments go to CMake, e.g. the deploy-time settings -DSUPABASE_URL=… -DSUPABASE_ANON_KEY=… -DSITE_HOST=….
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

zip_file="$root/$build/$name.zip"
rm -f "$zip_file"
(cd "$build/package" && zip -qr -9 "$zip_file" "$name")
echo "windows: package folder $build/package/$name"
echo "windows: $build/$name.zip ($(du -h "$zip_file" | cut -f1))"
