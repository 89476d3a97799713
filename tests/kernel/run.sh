#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The kernel tier: boots Debian's own kernel in QEMU (q35, TCG, no network)
# with the test driver loaded and the card model serving it, and runs the
# unmodified programs there (guest/scenarios.sh). Never loads anything into
# this machine's kernel.
#
#   tests/kernel/run.sh [BUILD_DIR]      (default: build; needs its programs)
#
# KERNEL_TIER_SCENARIOS=a,b runs only those scenarios (guest/scenarios.sh).
#
# Kernel, module and root image are cached in BUILD_DIR/kernel-tier, keyed by
# the kernel's version and by what goes into them, so a second run boots at
# once. Results and the guest's dmesg are left in BUILD_DIR/kernel-tier/out.
# Exit status 0 when every scenario passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/kernel
build=$(cd "${1:-$top/build}" && pwd)
cache=$build/kernel-tier
out=$cache/out
mkdir -p "$cache"
rm -rf "$out"
mkdir -p "$out"

say() { printf 'kernel-tier: %s\n' "$*"; }
die() { printf 'kernel-tier: %s\n' "$*" >&2; exit 1; }
stamp() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }

for p in "$build/fw_updater/velmora_fw_updater" "$build/fw_logger/velmora_fw_logger" \
         "$build/sim/npusim" "$build/tests/sim/npusim_client"; do
  [ -x "$p" ] || die "$p is missing: build first (scripts/build.sh)"
done
command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86 is missing (scripts/setup.sh installs it)"

# ---- The kernel: Debian's, the version of the installed headers ----------------
t0=$(stamp)
headers=$(dpkg-query -W -f '${Depends}' linux-headers-amd64 2>/dev/null | grep -o 'linux-headers-[^ ,]*' | head -n1) ||
  die "linux-headers-amd64 is not installed (scripts/setup.sh installs it)"
kver=${headers#linux-headers-}
kdir=/usr/src/linux-headers-$kver
[ -d "$kdir" ] || die "$kdir is missing"
image_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
# The module must be built for the kernel it is loaded into: the image is
# the headers' version, which is linux-image-amd64's own unless the package
# lists moved on since the headers were installed.
[ "$image_pkg" = "linux-image-$kver" ] ||
  say "linux-image-amd64 now wants ${image_pkg:-nothing}; using linux-image-$kver, the installed headers' version"
kcache=$cache/kernel-$kver
if [ ! -s "$kcache/vmlinux" ]; then
  say "fetching linux-image-$kver (unpacked here, never installed)"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # apt's download user cannot write into a root-owned directory; the warning
  # about it says nothing about the package.
  (cd "$tmp" && apt-get download -q "linux-image-$kver" >/dev/null 2>"$tmp/apt.err") ||
    { cat "$tmp/apt.err" >&2; die "apt-get download linux-image-$kver failed"; }
  dpkg-deb --fsys-tarfile "$tmp"/linux-image-*.deb | tar -x -C "$tmp" "./boot/vmlinuz-$kver"
  # The bzImage carries an xz-compressed ELF vmlinux, which QEMU boots
  # directly through its PVH entry: seconds faster than the bzImage's own
  # start-up under TCG.
  off=$(grep -abo -m1 $'\xfd7zXZ' "$tmp/boot/vmlinuz-$kver" | head -n1 | cut -d: -f1)
  [ -n "$off" ] || die "no xz stream in vmlinuz-$kver"
  tail -c +$((off + 1)) "$tmp/boot/vmlinuz-$kver" | xz -dc >"$tmp/vmlinux" 2>/dev/null || true
  [ "$(head -c 4 "$tmp/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || die "vmlinux of $kver is not an ELF file"
  mkdir -p "$kcache"
  mv "$tmp/vmlinux" "$kcache/vmlinux"
  rm -rf "$tmp"
  trap - EXIT
fi
say "kernel $kver ready ($(since "$t0"))"

# ---- The test driver, built against the same version's headers ------------------
t0=$(stamp)
msum=$( (cd "$top" && cat kernel/npu_edu/* include/uapi/*; echo "$kver") | sha256sum | cut -c1-16)
mcache=$cache/module-$msum
if [ ! -s "$mcache/npu_edu.ko" ]; then
  rm -rf "$mcache.tmp"
  mkdir -p "$mcache.tmp/include"
  cp "$top"/kernel/npu_edu/* "$mcache.tmp/"
  cp -r "$top/include/uapi" "$mcache.tmp/include/"
  make -s -C "$kdir" M="$mcache.tmp" modules >"$mcache.tmp/build.log" 2>&1 ||
    { cat "$mcache.tmp/build.log" >&2; die "the test driver does not build against $kver"; }
  if grep -E 'warning|error' "$mcache.tmp/build.log" | grep -v 'Skipping BTF generation'; then
    die "the test driver builds with warnings against $kver"
  fi
  rm -rf "$mcache"
  mv "$mcache.tmp" "$mcache"
fi
say "module npu_edu.ko ready ($(since "$t0"))"

# ---- The root: an initramfs of this machine's own binaries --------------------
t0=$(stamp)
programs=("$build/fw_updater/velmora_fw_updater" "$build/fw_logger/velmora_fw_logger"
          "$build/sim/npusim" "$build/tests/sim/npusim_client")
# What the programs run, what the scenarios use, and what sudo loads.
tools=(sh bash sudo setpci find ls cat readlink dirname basename tee mount umount mkdir rm cp mv ln
       chmod sleep grep sed diff cmp head tail sort tr cut wc awk seq date timeout env kill
       insmod dmesg stat sync touch true false uname id xargs od)
rsum=$( (sha256sum "${programs[@]}" "$mcache/npu_edu.ko"
         cd "$top" && cat tests/kernel/guest/* tests/e2e/golden/*
         for t in "${tools[@]}"; do p=$(type -P "$t") && sha256sum "$(readlink -f "$p")"; done
         ) | sha256sum | cut -c1-16)
root_img=$cache/root-$rsum.cpio
if [ ! -s "$root_img" ]; then
  stage=$(mktemp -d "$cache/root.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage"/usr/{bin,sbin,lib,lib64,libexec} "$stage"/{etc,proc,sys,dev,run,tmp,var/tmp,root,kernel-tier}
  for d in bin sbin lib lib64; do ln -s "usr/$d" "$stage/$d"; done
  chmod 1777 "$stage/tmp" "$stage/var/tmp"
  # A file and, for an ELF file, the libraries it loads, each at the path
  # this machine has it under (/lib and /bin lead into /usr, as here).
  add() {
    local f=$1 dest
    dest=$stage$(readlink -f "$f")
    [ -e "$dest" ] && return 0
    mkdir -p "$(dirname "$dest")"
    cp -a "$(readlink -f "$f")" "$dest"
    if [ "$f" != "$(readlink -f "$f")" ] && [ ! -e "$stage$f" ] && [ ! -L "$stage$f" ]; then
      mkdir -p "$(dirname "$stage$f")"
      ln -s "$(readlink -f "$f")" "$stage$f"
    fi
    if head -c 4 "$f" | grep -q 'ELF'; then
      local lib
      for lib in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*'); do add "$lib"; done
    fi
  }
  for t in "${tools[@]}"; do p=$(type -P "$t") || die "$t is missing"; add "$p"; done
  for p in "${programs[@]}"; do cp "$p" "$stage/usr/bin/"; for lib in $(ldd "$p" | grep -o '/[^ ]*'); do add "$lib"; done; done
  # sudo: its plugins, PAM and its modules, and the users.
  for f in /usr/libexec/sudo/* /etc/sudoers /etc/sudo.conf /etc/pam.d/sudo /etc/pam.d/common-* \
           /etc/pam.d/other /etc/security/limits.conf /etc/nsswitch.conf /etc/host.conf \
           /usr/lib/x86_64-linux-gnu/security/pam_{unix,deny,permit,limits,env}.so; do
    [ -e "$f" ] && add "$f"
  done
  [ -d /etc/sudoers.d ] && cp -a /etc/sudoers.d "$stage/etc/"
  printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$stage/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/etc/group"
  printf 'root:*:19000:0:99999:7:::\n' >"$stage/etc/shadow"
  chmod 640 "$stage/etc/shadow"
  echo guest >"$stage/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 guest\n' >"$stage/etc/hosts"
  cp "$mcache/npu_edu.ko" "$stage/kernel-tier/"
  cp "$here"/guest/* "$stage/kernel-tier/"
  mv "$stage/kernel-tier/init" "$stage/init"
  cp -r "$top/tests/e2e/golden" "$stage/kernel-tier/golden"
  # Uncompressed: unpacking a compressed image costs seconds under TCG.
  (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$root_img.tmp"
  mv "$root_img.tmp" "$root_img"
  rm -rf "$stage"
  trap - EXIT
  # Older images of other inputs are of no further use.
  find "$cache" -maxdepth 1 -name 'root-*.cpio' ! -name "root-$rsum.cpio" -delete
fi
say "root image ready, $(($(stat -c %s "$root_img") / 1048576)) MiB ($(since "$t0"))"

# ---- The boot --------------------------------------------------------------------
# Cards: npu0 and npu1 each alone below a PCI Express root port (00:01.0,
# 00:02.0); npu2 and npu3 side by side below one PCI-to-PCI bridge (00:03.0).
# The guest's card model is told the same (guest/guest.host).
t0=$(stamp)
bios=/usr/share/qemu/qboot.rom
[ -f "$bios" ] || bios=/usr/share/qemu/bios.bin
rc=0
timeout --foreground -k 10 "${KERNEL_TIER_TIMEOUT:-480}" qemu-system-x86_64 \
  -machine q35,accel=tcg -m 512 -smp 1 -nic none -no-reboot \
  -display none -vga none -monitor none -parallel none \
  -bios "$bios" -kernel "$cache/kernel-$kver/vmlinux" -initrd "$root_img" \
  -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init pci=assign-busses${KERNEL_TIER_SCENARIOS:+ npu.scenarios=$KERNEL_TIER_SCENARIOS}" \
  -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off \
  -device pcie-root-port,id=rp1,chassis=1,slot=1,bus=pcie.0,addr=0x1 -device edu,bus=rp1 \
  -device pcie-root-port,id=rp2,chassis=2,slot=2,bus=pcie.0,addr=0x2 -device edu,bus=rp2 \
  -device pci-bridge,id=br3,chassis_nr=3,bus=pcie.0,addr=0x3,shpc=off \
  -device edu,bus=br3,addr=0x0 -device edu,bus=br3,addr=0x1 \
  -serial "file:$out/console.log" -serial "file:$out/results.log" </dev/null || rc=$?
say "guest ran $(since "$t0") (qemu status $rc)"
[ "$rc" -ne 124 ] || say "the guest did not end in time; its console is $out/console.log"

# The results port carries TAP, then the guest's dmesg.
tr -d '\r' <"$out/results.log" | sed -n '/^### dmesg$/q;p' >"$out/results.tap"
tr -d '\r' <"$out/results.log" | sed -n '/^### dmesg$/,$p' | sed 1d >"$out/dmesg.txt"
cat "$out/results.tap"
plan=$(grep -m1 -E '^1\.\.[0-9]+$' "$out/results.tap" | cut -d. -f3) || true
ran=$(grep -cE '^(not )?ok ' "$out/results.tap") || true
bad=$(grep -E '^not ok ' "$out/results.tap" | grep -vc '# TODO') || true
good=$(grep -cE '^ok ' "$out/results.tap") || true
if [ -z "$plan" ] || [ "$ran" != "$plan" ]; then
  say "the guest ran ${ran:-0} of ${plan:-?} scenarios; console: $out/console.log, dmesg: $out/dmesg.txt"
  exit 1
fi
if grep -qE 'BUG:|KASAN|general protection|Oops|WARNING: CPU' "$out/dmesg.txt" "$out/console.log"; then
  say "the guest kernel complained; see $out/dmesg.txt"
  exit 1
fi
echo "kernel-tier: $good passed, $bad failed"
[ "$bad" = 0 ]
