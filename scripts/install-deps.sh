#!/usr/bin/env bash
# Installs what building, testing and demonstrating the launcher needs, from Debian 12 packages only.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    # the sanitizer build and the fuzz targets
    clang libclang-rt-14-dev
    qt6-base-dev qcoro-qt6-dev
    libzip-dev zipcmp zipmerge ziptool
    nlohmann-json3-dev zlib1g-dev
    # the benchmarks' file server
    libssl-dev
    ca-certificates
    # tests, benchmarks and screenshots
    xvfb xauth imagemagick curl zip unzip libarchive-tools
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Through env: sudo drops the caller's environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
