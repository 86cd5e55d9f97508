#!/usr/bin/env bash
# Installs what building, testing and demonstrating the launcher needs, from Debian 12 packages only.
# Idempotent: packages already present are left as they are.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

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
    # the format check (Debian 12: clang-format 14)
    clang-format
)
install_missing_packages "${packages[@]}"
