#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage for armhf (with the
# source package), arm64 and amd64 (scripts/deb.sh, in build-deb/), the
# daemon and its tests (build/), and the plain armhf cross build for the
# benchmarks (build-armhf/). Warnings are errors in build/ and build-armhf/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deb.sh armhf arm64 amd64

cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGGERWATCH_TESTS=OFF -DLOGGERWATCH_WERROR=ON >/dev/null
cmake --build build-armhf -j"$jobs"

# The tests run the binaries of the packages, as the boards get them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGGERWATCH_WERROR=ON \
  -DLOGGERWATCH_ARMHF_BINARY="$PWD/build-deb/root-armhf/usr/bin/loggerwatch" \
  -DLOGGERWATCH_ARM64_BINARY="$PWD/build-deb/root-arm64/usr/bin/loggerwatch" \
  -DLOGGERWATCH_ARMHF_PACKAGE_DIR="$PWD/build-deb" >/dev/null
cmake --build build -j"$jobs"
