#!/usr/bin/env bash
# Installs the dependencies, checks the sources' layout, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
bash scripts/check-format.sh
configure_build build
build_targets build
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own.
configure_build build-asan -DCMAKE_CXX_COMPILER=clang++ -DTHORNMERE_SANITIZE=ON \
    -DTHORNMERE_BUILD_BENCH=OFF -DTHORNMERE_BUILD_DEMO=OFF
build_targets build-asan
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
