#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage, in build-deb/ of this
# checkout (dpkg-buildpackage writes beside the source tree, so the tree is
# copied there first):
#
#   scripts/deb.sh [ARCH...]   default: armhf arm64 amd64
#
# The first architecture is built with the source package (its .changes holds
# both), the others as binaries only; the build machine's own architecture
# natively, the others cross (crossbuild-essential-ARCH and the :ARCH -dev
# packages, scripts/install-deps.sh). Each ARCH also gets root-ARCH/, its
# package unpacked, for the tests that run the packaged binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-deb
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(armhf arm64 amd64)
native=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}

rm -rf "$out"
mkdir -p "$out"
tree=$out/loggerwatch-$upstream
# The files of the checkout (tracked and new, not ignored); debian/ goes into
# the Debian tarball, the rest into the upstream one.
git ls-files -z --cached --others --exclude-standard | grep -zv '^debian/' |
  tar -C . --null -T - --sort=name --mtime=@"$(dpkg-parsechangelog -S Timestamp)" --owner=0 --group=0 --numeric-owner \
    --transform "s,^,loggerwatch-$upstream/," -cJf "$out/loggerwatch_$upstream.orig.tar.xz"
tar -C "$out" -xJf "$out/loggerwatch_$upstream.orig.tar.xz"
cp -a debian "$tree/"

export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
first=1
for a in "${archs[@]}"; do
  what=-B
  [ "$first" = 1 ] && what=""
  cross=()
  [ "$a" = "$native" ] || cross=(-a"$a")
  echo "deb: building $a${what:+ (binaries only)}"
  (cd "$tree" && dpkg-buildpackage -us -uc $what "${cross[@]}" >"$out/build-$a.log" 2>&1) || {
    tail -40 "$out/build-$a.log" >&2
    echo "deb: dpkg-buildpackage for $a failed (see $out/build-$a.log)" >&2
    exit 1
  }
  dpkg-deb -x "$out/loggerwatch_${version}_$a.deb" "$out/root-$a"
  first=0
done
ls "$out"
