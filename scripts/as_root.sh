# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Sourced by the scripts that run the card simulator, which needs root:
# not being root, they run again through sudo.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "$(basename "$0"): the card simulator needs root; run this as root: su -c '$0'" >&2
  exit 1
fi
