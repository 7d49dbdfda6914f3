#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Native build and test tools.
NATIVE_PKGS=(
  build-essential cmake pkg-config
  libssh-dev libcurl4-openssl-dev libiniparser-dev libsystemd-dev libgtest-dev
  openssh-server openssh-client dropbear-bin busybox
  python3-aiosmtpd openssl ca-certificates curl
  util-linux iproute2 procps psmisc nftables file strace
  lintian man-db
  # The metrics test: the textfile collector scraped, promtool on the file and the alert rules.
  prometheus-node-exporter prometheus
  # The fuzz targets (scripts/fuzz.sh): clang and its libFuzzer runtime.
  clang libclang-rt-14-dev
  # The Debian source package: dpkg-buildpackage, debhelper, hardening-check.
  dpkg-dev debhelper devscripts fakeroot
)
# Cross builds for the armhf and arm64 boards and user-mode emulation to test them.
CROSS_ARCHS=(armhf arm64)
CROSS_PKGS=(qemu-user)
for a in "${CROSS_ARCHS[@]}"; do
  CROSS_PKGS+=(
    "crossbuild-essential-$a"
    "libssh-dev:$a" "libcurl4-openssl-dev:$a" "libiniparser-dev:$a" "libsystemd-dev:$a"
    # dh_auto_configure hands CMake the ARCH-triplet-pkg-config of this package.
    "pkg-config:$a"
    # dpkg-shlibdeps maps the binary's libstdc++ to this package, not the cross one.
    "libstdc++6:$a"
  )
done
# The virtual armhf board (scripts/vm-image.sh and the board test).
VM_PKGS=(
  qemu-system-arm debootstrap debian-archive-keyring cpio kmod e2fsprogs gzip
)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

for a in "${CROSS_ARCHS[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"
    # The new architecture's package lists come with the next update.
    FORCE_UPDATE=1
  fi
done

need="$(missing "${NATIVE_PKGS[@]}" "${CROSS_PKGS[@]}" "${VM_PKGS[@]}")"
if [ -n "$need" ] || [ -n "${FORCE_UPDATE:-}" ]; then
  $SUDO apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $need
fi
echo "dependencies installed"
