#!/usr/bin/env bash
# Installs what building and testing need and a fresh Debian machine lacks.
set -euo pipefail

packages=(build-essential cmake pkg-config git libgtest-dev libgmock-dev
          libbenchmark-dev libseccomp-dev pciutils sudo procps bats)
# The Ansible role and its test over SSH (tests/fleet).
packages+=(ansible-core ansible-lint python3-apt openssh-server openssh-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
