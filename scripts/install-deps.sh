#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Native build and test tools.
NATIVE_PKGS=(
  build-essential cmake pkg-config
  libssh-dev libcurl4-openssl-dev libiniparser-dev libgtest-dev
  openssh-server openssh-client dropbear-bin busybox
  python3-aiosmtpd openssl ca-certificates curl
  util-linux iproute2 procps psmisc nftables file strace
  lintian man-db
)
# Cross build for the armhf board and user-mode emulation to test it.
CROSS_PKGS=(
  crossbuild-essential-armhf qemu-user
  libssh-dev:armhf libcurl4-openssl-dev:armhf libiniparser-dev:armhf
  # dpkg-shlibdeps maps the binary's libstdc++ to this package, not the cross one.
  libstdc++6:armhf
)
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

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi

need="$(missing "${NATIVE_PKGS[@]}" "${CROSS_PKGS[@]}" "${VM_PKGS[@]}")"
if [ -n "$need" ]; then
  $SUDO apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $need
fi
echo "dependencies installed"
