#!/usr/bin/env bash
# Builds the Windows dependency prefix: Qt base, QCoro, libzip and OpenSSL cross-built with MinGW-w64 from
# Debian source packages, plus nlohmann-json's headers. The prefix lives outside the clone and is reused
# while the versions and options below are unchanged. Prints the prefix on its last line.
#
#   THORNMERE_WIN_CACHE   where sources, builds and prefixes are kept (default /var/cache/thornmere-win as root,
#                         ~/.cache/thornmere-win otherwise)
#   THORNMERE_WIN_PREFIX  use this prefix instead of the one named after the versions and options
#   THORNMERE_WIN_JOBS    parallel jobs for the dependency build (default: the number of cores)
# With --check it only says whether the prefix for the current versions and options exists (exit 0) or not (3).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
source "$here/lib.sh"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# Every source is pinned. Debian keeps only the current version of a package in its pool, so a pin can go
# stale after a point release; the script then stops and names the version to update.
qt_version=6.4.2+dfsg-10          # bookworm
libzip_version=1.7.3-1            # bookworm
openssl_version=3.0.20-1~deb12u2  # bookworm; only the tests' loopback HTTPS servers use it
qcoro_version=0.12.0-1+deb13u1    # trixie: bookworm's 0.8.0 files are gone from the pool
qcoro_orig=qcoro_0.12.0.orig.tar.gz
nlohmann_version=3.11.2-2         # the installed nlohmann-json3-dev, headers only

toolchain_packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
    libz-mingw-w64-dev cmake ninja-build make perl dpkg-dev xz-utils
    qt6-base-dev qt6-base-dev-tools nlohmann-json3-dev
    # running the tests and the packed program
    wine wine64 fonts-wine fonts-liberation xvfb xauth imagemagick zip unzip
    # the update test finds the launcher's window by its title
    xdotool
    # the setup, signing, and the test certificates of the signing test
    nsis osslsigncode openssl
)

jobs="${THORNMERE_WIN_JOBS:-$(nproc)}"

qt_options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DINPUT_opengl=no -DFEATURE_tabletevent=OFF
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_schannel=ON -DINPUT_openssl=runtime -DFEATURE_openssl_runtime=ON
)
qcoro_options=(
    -DCMAKE_BUILD_TYPE=Release -DUSE_QT_VERSION=6 -DBUILD_SHARED_LIBS=ON
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQCORO_BUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QUICK=OFF
    -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTQUICK=OFF
)
libzip_options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
)
openssl_options=(mingw64 shared no-tests)

die() { echo "windows-deps: $*" >&2; exit 1; }
step() { echo "== $*"; }

recipe() {
    printf '%s\n' "qt6-base $qt_version" "libzip $libzip_version" "openssl $openssl_version" \
        "qcoro $qcoro_version" "nlohmann-json $nlohmann_version" \
        "mingw $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)" \
        "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" \
        "qt-host $(dpkg-query -W -f='${Version}' qt6-base-dev)" \
        "${qt_options[*]}" "${qcoro_options[*]}" "${libzip_options[*]}" "${openssl_options[*]}"
    cat "$toolchain"
}

# The machine's own Debian mirror, read from its apt sources; its lists are never changed.
debian_mirror() {
    local uri
    uri="$(grep -hoE '^(URIs:[[:space:]]*|deb[[:space:]]+)[a-z]+://[^[:space:]]+' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep -oE '[a-z]+://[^[:space:]]+' | grep -v security | grep -E '/debian/?$' | head -n1 || true)"
    echo "${uri:-http://deb.debian.org/debian}"
}

apt_private=()
setup_private_apt() {
    local dir="$cache/apt"
    mkdir -p "$dir/sources.list.d" "$dir/lists/partial"
    cat > "$dir/sources.list.d/thornmere-src.sources" <<EOF
Types: deb-src
URIs: $(debian_mirror)
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d"
                 -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root)
    mkdir -p "$dir/cache/archives/partial"
    step "reading Debian's source lists (private apt configuration in $dir)"
    apt-get "${apt_private[@]}" update -q >/dev/null || die "apt-get update of the source lists failed"
}

# Downloads a pinned source package into $cache/src/<name>_<version>/ (apt checks it against the signed lists).
fetch_source() {
    local name="$1" version="$2" dir="$cache/src/$1_$2"
    if [ -f "$dir/.fetched" ]; then echo "$dir"; return; fi
    [ ${#apt_private[@]} -gt 0 ] || setup_private_apt >&2
    mkdir -p "$dir"
    step "fetching the source package $name $version" >&2
    (cd "$dir" && apt-get "${apt_private[@]}" source --download-only -q "$name=$version" >&2) || true
    echo "$dir"
}

unpack_debian_source() {  # name version into
    local name="$1" version="$2" into="$3" dir dsc
    dir="$(fetch_source "$name" "$version")"
    dsc="$(ls "$dir"/*.dsc 2>/dev/null | head -n1 || true)"
    [ -n "$dsc" ] || die "the source package $name $version cannot be had from $(debian_mirror);" \
        "see 'apt-cache showsrc $name' for the versions on offer and update the pin in $0"
    touch "$dir/.fetched"
    rm -rf "$into"
    step "unpacking $name $version with Debian's patches"
    dpkg-source --no-check -x "$dsc" "$into" >/dev/null
}

cmake_dependency() {  # name source-dir options...
    local name="$1" src="$2"; shift 2
    step "building $name"
    cmake -S "$src" -B "$work/$name-build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTHORNMERE_WIN_PREFIX="$prefix" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" > "$work/$name-configure.log" ||
        die "configuring $name failed; see $work/$name-configure.log"
    cmake --build "$work/$name-build" -j"$jobs" > "$work/$name-build.log" ||
        die "building $name failed; see $work/$name-build.log"
    cmake --install "$work/$name-build" > "$work/$name-install.log"
}

build_openssl() {
    local src="$work/openssl"
    unpack_debian_source openssl "$openssl_version" "$src"
    step "building OpenSSL"
    (
        cd "$src" &&
        CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
            RC=x86_64-w64-mingw32-windres ./Configure "${openssl_options[@]}" --prefix="$prefix" --libdir=lib &&
        # The DLLs, their import libraries and the headers only: the static libraries would compile libcrypto
        # a second time, and nothing links them.
        make -j"$jobs" build_generated &&
        make -j"$jobs" libcrypto.dll.a libssl.dll.a &&
        mkdir -p "$prefix/include/openssl" "$prefix/lib" "$prefix/bin" &&
        cp include/openssl/*.h "$prefix/include/openssl/" &&
        cp libcrypto.dll.a libssl.dll.a "$prefix/lib/" &&
        cp libcrypto-*.dll libssl-*.dll "$prefix/bin/"
    ) > "$work/openssl-build.log" 2>&1 || die "building OpenSSL failed; see $work/openssl-build.log"
}

build_qcoro() {
    local dir src="$work/qcoro"
    dir="$(fetch_source qcoro "$qcoro_version")"
    [ -f "$dir/$qcoro_orig" ] || die "the QCoro source $qcoro_orig ($qcoro_version) cannot be had from" \
        "$(debian_mirror); update the pin in $0"
    touch "$dir/.fetched"
    rm -rf "$src" && mkdir -p "$src"
    tar -xzf "$dir/$qcoro_orig" -C "$src" --strip-components=1
    cmake_dependency qcoro "$src" "${qcoro_options[@]}"
}

copy_nlohmann() {
    local have
    have="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null || true)"
    [ "$have" = "$nlohmann_version" ] || die "nlohmann-json3-dev $nlohmann_version is needed, $have is installed"
    step "copying nlohmann-json $nlohmann_version"
    # Only its own headers and CMake package: pointing at /usr would put glibc's headers on MinGW's path.
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -a /usr/include/nlohmann "$prefix/include/"
    cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    mkdir -p "$prefix/share/licenses/nlohmann-json"
    cp /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/share/licenses/nlohmann-json/copyright"
}

check_only=0
[ "${1:-}" = --check ] && check_only=1
[ "$check_only" = 1 ] || install_missing_packages "${toolchain_packages[@]}"

if [ -n "${THORNMERE_WIN_CACHE:-}" ]; then cache="$THORNMERE_WIN_CACHE"
elif [ "$(id -u)" -eq 0 ]; then cache=/var/cache/thornmere-win
else cache="${XDG_CACHE_HOME:-$HOME/.cache}/thornmere-win"; fi
hash="$(recipe | sha256sum | cut -c1-16)"
prefix="${THORNMERE_WIN_PREFIX:-$cache/prefix-$hash}"
stamp="$prefix/.thornmere-deps"

# Notices of what the package takes from Debian's MinGW packages rather than from the prefix's own builds.
copy_system_notices() {
    mkdir -p "$prefix/share/licenses/zlib" "$prefix/share/licenses/mingw-w64"
    cp /usr/share/doc/libz-mingw-w64/copyright "$prefix/share/licenses/zlib/copyright"
    cp /usr/share/doc/gcc-mingw-w64-base/copyright "$prefix/share/licenses/mingw-w64/copyright.gcc"
    cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$prefix/share/licenses/mingw-w64/copyright.mingw-w64"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(recipe)" ]; then
    [ "$check_only" = 1 ] || copy_system_notices
    echo "windows-deps: reusing $prefix"
    echo "$prefix"
    exit 0
fi
if [ "$check_only" = 1 ]; then
    echo "windows-deps: no prefix for these versions and options at $prefix"
    exit 3
fi

echo "windows-deps: building into $prefix:"
recipe | sed -n "1,5s/^/  /p"
start=$SECONDS
mkdir -p "$cache"
work="$cache/work-$hash"
if [ -d "$prefix" ] && [ ! -f "$stamp" ] && [ -n "$(ls -A "$prefix")" ]; then
    die "$prefix holds files this script did not build; name an empty or new folder"
fi
rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix"

copy_nlohmann
# OpenSSL first: Qt looks for its headers to build the runtime-loaded OpenSSL backend.
build_openssl
unpack_debian_source qt6-base "$qt_version" "$work/qtbase"
cmake_dependency qtbase "$work/qtbase" "${qt_options[@]}" -DOPENSSL_ROOT_DIR="$prefix"
[ -f "$prefix/plugins/tls/qopensslbackend.dll" ] || die "Qt was built without its OpenSSL backend"
[ -f "$prefix/plugins/tls/qschannelbackend.dll" ] || die "Qt was built without its schannel backend"
unpack_debian_source libzip "$libzip_version" "$work/libzip"
cmake_dependency libzip "$work/libzip" "${libzip_options[@]}"
build_qcoro

# Licence texts of what the package bundles, kept beside the libraries they came with.
for pair in "qtbase:LICENSES" "libzip:LICENSE" "qcoro:LICENSES"; do
    name="${pair%%:*}"; file="${pair#*:}"
    mkdir -p "$prefix/share/licenses/$name"
    cp -a "$work/$name/$file" "$prefix/share/licenses/$name/"
    [ -f "$work/$name/debian/copyright" ] && cp "$work/$name/debian/copyright" "$prefix/share/licenses/$name/"
done

copy_system_notices
recipe > "$stamp"
rm -rf "$work"
echo "windows-deps: built in $((SECONDS - start)) s"
echo "$prefix"
