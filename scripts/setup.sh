#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what building and testing need and a fresh Debian machine lacks;
# with --demo, only what the demonstration needs. Says one line per step;
# apt's own output goes to a log, shown on failure.
set -euo pipefail

# What the demonstration (scripts/demo.sh, `setup.sh --demo`) needs: the
# programs, the simulator and what they run.
demo_packages=(build-essential cmake pkg-config git libseccomp-dev libfuse3-dev
               pciutils sudo procps)
packages=("${demo_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev bats
          debhelper lintian mandoc man-db bash-completion debootstrap
          clang clang-tidy clang-format libclang-rt-14-dev cppcheck valgrind hyperfine time)
# The Ansible role and its test over SSH (tests/fleet).
packages+=(ansible-core ansible-lint python3-apt openssh-server openssh-client)
# The kernel tier (tests/kernel): QEMU, the headers of Debian's kernel to
# build the test driver against (the kernel itself is fetched, not
# installed), and what builds the guest's root.
packages+=(qemu-system-x86 linux-headers-amd64 cpio xz-utils kmod)
# The --json output checked against its schema; the metrics file scraped by
# a real node exporter.
packages+=(jq python3-jsonschema prometheus-node-exporter)
[ "${1:-}" != --demo ] || packages=("${demo_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: install them as root: su -c '$0', or sudo '$0' where sudo is installed" >&2
  exit 1
fi
log=$(mktemp /tmp/velmora-setup.XXXXXX.log)
run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup: '$*' failed; the whole log is $log" >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
# No package may start a service here (openssh-server would start an sshd on
# every address): the tests start their own servers, on 127.0.0.1 only.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
echo "setup: updating the package lists"
run apt-get update -q
echo "setup: installing ${missing[*]}"
run apt-get install -y -q --no-install-recommends "${missing[@]}"
# Installing a server's package enables it for the next boot; nothing here
# wants one (the fleet test starts its own sshd, the metrics test its own
# node exporter, on 127.0.0.1 only), so a machine that had none still has
# none. One installed earlier is left as its administrator set it.
# disable_new PACKAGE RCNAME UNIT...: that, for PACKAGE if installed now.
disable_new() {
  local package=$1 rcname=$2
  shift 2
  [[ " ${missing[*]} " == *" $package "* ]] || return 0
  echo "setup: disabling the service that $package enabled for the next boot"
  if command -v systemctl >/dev/null; then
    run systemctl disable "$@"
  else
    run update-rc.d "$rcname" disable
  fi
}
disable_new openssh-server ssh ssh.service ssh.socket
disable_new prometheus-node-exporter prometheus-node-exporter prometheus-node-exporter.service
rm -f "$log"
