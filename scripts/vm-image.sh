#!/usr/bin/env bash
# Builds the virtual armhf board the board test boots: Debian 12 armhf for
# qemu-system-arm -M virt, with the package's runtime dependencies and an SSH
# server already installed, so the test needs no archive.
#
#   scripts/vm-image.sh          build the image unless it is cached; print its directory
#   scripts/vm-image.sh --dir    print the directory the image is (or would be) cached in
#
# The image is kept in $LW_VM_CACHE (default /var/cache/loggerwatch-vm) under
# a key hashed from this script, the kernel and busybox versions, the package
# list and the mirror; a change of any of them builds a new one. A directory
# holds vmlinuz, initrd.gz, root.img (raw ext4), id_ed25519 (root's login key)
# and build.log; a successful build removes the images of other keys. Building
# takes about 15 minutes on a 15-core machine, 14 of them debootstrap's second
# stage running under emulation.
#
# Nothing armhf runs on this machine: debootstrap's first stage only unpacks,
# the initramfs is busybox-static:armhf with the few modules a virtio ext4
# root needs, and the second stage runs inside the booted VM, which has no
# network at all.
set -euo pipefail
cd "$(dirname "$0")/.."

SUITE=bookworm
KERNEL_META=linux-image-armmp:armhf
# What the package needs at run time, a way in (ssh) and systemd itself.
INCLUDE=systemd,systemd-sysv,udev,kmod,iproute2,openssh-server,ca-certificates,adduser,i2c-tools,libssh-4,libcurl4,libiniparser1,libstdc++6,procps
# A virtio ext4 root; crc32c_generic first, or ext4 cannot load its checksum driver.
INITRD_MODULES="crc32c_generic crc16 mbcache jbd2 ext4 virtio_mmio virtio_blk"
IMAGE_SIZE=1536M
CACHE=${LW_VM_CACHE:-/var/cache/loggerwatch-vm}
STAGE2_TIMEOUT=${LW_VM_STAGE2_TIMEOUT:-3600}

die() { echo "vm-image: $*" >&2; exit 1; }

# The archive this machine installs from (the only one reachable).
mirror() {
  if [ -n "${LW_VM_MIRROR:-}" ]; then echo "$LW_VM_MIRROR"; return; fi
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # deb822: the first stanza whose suites hold bookworm itself.
    uri=$(awk -v s="$SUITE" 'BEGIN{RS=""} /Suites:/ {
            u=""; ok=0; n=split($0, l, "\n");
            for (i=1;i<=n;i++) { if (l[i] ~ /^URIs:/) u=l[i]; if (l[i] ~ /^Suites:/ && (" " l[i] " ") ~ (" " s " ")) ok=1 }
            if (ok && u != "") { sub(/^URIs:[ \t]*/, "", u); split(u, w, " "); print w[1]; exit } }' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    uri=$(awk -v s="$SUITE" '$1=="deb" { i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } if ($(i+1)==s) { print $i; exit } }' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return; fi
  done
  die "no $SUITE mirror in the apt sources"
}

kernel_pkg() {
  apt-cache depends "$KERNEL_META" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}

pkg_version() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2; exit}'; }

MIRROR=$(mirror)
KPKG=$(kernel_pkg); KPKG=${KPKG%:armhf}
[ -n "$KPKG" ] || die "no kernel package behind $KERNEL_META (apt-get update, armhf architecture?)"
KVER=$(pkg_version "$KPKG:armhf")
BBVER=$(pkg_version busybox-static:armhf)
[ -n "$KVER" ] && [ -n "$BBVER" ] || die "cannot find versions of $KPKG and busybox-static:armhf"
# Comments put nothing into the image.
KEY=$( { grep -v '^[[:space:]]*#' "$0"; echo "$SUITE $MIRROR $KPKG $KVER $BBVER $INCLUDE"; } | sha256sum | cut -c1-16)
DIR=$CACHE/$KEY

if [ "${1:-}" = --dir ]; then echo "$DIR"; exit 0; fi
if [ -s "$DIR/root.img" ] && [ -e "$DIR/done" ]; then echo "$DIR"; exit 0; fi

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
if [ -s "$DIR/root.img" ] && [ -e "$DIR/done" ]; then echo "$DIR"; exit 0; fi

work=$(mktemp -d "$CACHE/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
started=$(date +%s)
say() { echo "vm-image: $*" | tee -a "$log" >&2; }

say "building $DIR: $SUITE from $MIRROR, $KPKG $KVER, busybox $BBVER"

# Kernel and busybox, unpacked on this machine.
mkdir -p "$work/deb"
(cd "$work/deb" && apt-get download "$KPKG:armhf=$KVER" "busybox-static:armhf=$BBVER" >>"$log" 2>&1) \
  || die "apt-get download failed (see $log)"
dpkg-deb -x "$work"/deb/linux-image-*.deb "$work/kernel"
dpkg-deb -x "$work"/deb/busybox-static_*.deb "$work/busybox"
kdir=$(basename "$(ls -d "$work"/kernel/lib/modules/*)")
depmod -b "$work/kernel" "$kdir"
cp "$work/kernel/boot/vmlinuz-$kdir" "$work/vmlinuz"

# initramfs: busybox, the root's modules in dependency order, and an init that
# mounts the root and either hands over to systemd or, with INIT=stage2 on
# the kernel command line, runs debootstrap's second stage and powers off.
ird=$work/initrd
mkdir -p "$ird/bin" "$ird/modules"
cp "$work/busybox/bin/busybox" "$ird/bin/busybox"
: > "$ird/modules/order"
add_module() {
  local name=$1 path dep
  path=$(awk -F: -v n="$name" '{ f=$1; sub(/.*\//, "", f); sub(/\.ko.*$/, "", f); gsub(/-/, "_", f); if (f==n) { print $0; exit } }' \
           "$work/kernel/lib/modules/$kdir/modules.dep")
  [ -n "$path" ] || die "module $name not in $kdir"
  for dep in ${path#*:}; do
    dep=$(basename "$dep"); dep=${dep%%.ko*}; add_module "${dep//-/_}"
  done
  path=${path%%:*}
  grep -qx "$(basename "$path")" "$ird/modules/order" && return 0
  cp "$work/kernel/lib/modules/$kdir/$path" "$ird/modules/"
  basename "$path" >> "$ird/modules/order"
}
for m in $INITRD_MODULES; do add_module "$m"; done
cat > "$ird/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m; done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "initrd: cannot mount /dev/vda"; poweroff -f; }
if [ "$INIT" = stage2 ]; then
  mount -t proc proc /newroot/proc
  mount -t sysfs sys /newroot/sys
  mount -o bind /dev /newroot/dev
  chroot /newroot /bin/sh /lw-stage2.sh > /newroot/lw-stage2.log 2>&1
  echo "initrd: second stage ended with status $?"
  umount /newroot/dev /newroot/sys /newroot/proc
  sync
  mount -o remount,ro /newroot
  sync
  poweroff -f
fi
umount /sys /proc
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
EOF
chmod 0755 "$ird/init"
(cd "$ird" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -9n > "$work/initrd.gz")

# First stage: unpack only.
say "debootstrap first stage"
root=$work/root
debootstrap --foreign --arch=armhf --variant=minbase --include="$INCLUDE" \
  "$SUITE" "$root" "$MIRROR" >>"$log" 2>&1 || die "debootstrap --foreign failed (see $log)"
# udev loads nothing at run time without the running kernel's module tree.
mkdir -p "$root/usr/lib/modules"
cp -a "$work/kernel/lib/modules/$kdir" "$root/usr/lib/modules/"

# The board's own settings: root file system, name, the test network and a way in.
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" > "$root/etc/fstab"
echo board > "$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n::1\tlocalhost\n' > "$root/etc/hosts"
mkdir -p "$root/etc/systemd/network"
cat > "$root/etc/systemd/network/10-test.network" <<'EOF'
# The board's one link, to the test's tap device; nothing else is reachable.
[Match]
Type=ether

[Network]
Address=192.0.2.2/24
LinkLocalAddressing=no
IPv6AcceptRA=no
EOF
ssh-keygen -q -t ed25519 -N "" -C "board test" -f "$work/id_ed25519"
install -d -m 0700 "$root/root/.ssh"
install -m 0600 "$work/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
mkdir -p "$root/etc/ssh/sshd_config.d"
printf 'UseDNS no\nPasswordAuthentication no\n' > "$root/etc/ssh/sshd_config.d/board.conf"
# The modem port is a virtio console: no login prompt there.
mkdir -p "$root/etc/systemd/system"
ln -s /dev/null "$root/etc/systemd/system/serial-getty@hvc0.service"
cat > "$root/lw-stage2.sh" <<'EOF'
set -e
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
/debootstrap/debootstrap --second-stage
systemctl enable systemd-networkd.service ssh.service
apt-get clean
rm -f /var/lib/apt/lists/*_Packages
echo LW-STAGE2-OK
EOF

say "disk image"
mke2fs -q -t ext4 -O ^metadata_csum,^64bit -L board -d "$root" -F "$work/root.img" "$IMAGE_SIZE" >>"$log" 2>&1 \
  || die "mke2fs failed (see $log)"
rm -rf "$root"

cpus=$(nproc); [ "$cpus" -gt 4 ] && cpus=4
say "second stage inside the VM (-smp $cpus; minutes)"
timeout "$STAGE2_TIMEOUT" qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -smp "$cpus" \
  -display none -monitor none -serial "file:$work/stage2-console.log" -no-reboot -nic none \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyAMA0 root=/dev/vda rw panic=-1 INIT=stage2" \
  -drive if=none,file="$work/root.img",format=raw,id=hd -device virtio-blk-device,drive=hd \
  </dev/null >>"$log" 2>&1 || die "the second stage did not finish (see $work/stage2-console.log)"
# Check the file system before reading from it, or its journal replays later
# over anything written from outside.
e2fsck -fy "$work/root.img" >>"$log" 2>&1 || [ $? -le 1 ] || die "e2fsck found damage (see $log)"
debugfs -R "cat /lw-stage2.log" "$work/root.img" > "$work/stage2.log" 2>/dev/null || true
cat "$work/stage2.log" >> "$log"
grep -q LW-STAGE2-OK "$work/stage2.log" || die "the second stage failed: $(tail -5 "$work/stage2.log")"

say "done in $(( $(date +%s) - started )) s"
rm -rf "$work/deb" "$work/kernel" "$work/busybox" "$ird"
touch "$work/done"
chmod 0755 "$work"
rm -rf "$DIR"
mv "$work" "$DIR"
trap - EXIT
# A running board keeps its open image until it ends.
for old in "$CACHE"/*/; do
  [ "${old%/}" = "$DIR" ] || rm -rf "${old%/}"
done
echo "$DIR"
