#!/usr/bin/env bash
# Configures and builds the daemon and its tests (build/) and the armhf
# cross build for the board with its Debian package (build-armhf/). Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGGERWATCH_TESTS=OFF -DLOGGERWATCH_WERROR=ON >/dev/null
cmake --build build-armhf -j"$jobs"
(cd build-armhf && cpack -G DEB >/dev/null)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGGERWATCH_WERROR=ON \
  -DLOGGERWATCH_ARMHF_BINARY="$PWD/build-armhf/loggerwatch" \
  -DLOGGERWATCH_ARMHF_PACKAGE_DIR="$PWD/build-armhf" >/dev/null
cmake --build build -j"$jobs"
