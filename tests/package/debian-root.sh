#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes DIR a clean Debian 12 root (debootstrap's minbase, plus man-db, which
# an administrator's host has, and the PACKAGEs given) unless it is one already:
#   tests/package/debian-root.sh DIR [PACKAGE...]
# Made once and reused: tests never change it (they work on an overlay).
set -euo pipefail
dir=$1
shift
# Only a finished root is moved into place.
[ -d "$dir" ] && exit 0
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
include=$(IFS=,; echo "man-db${*:+,$*}")
rm -rf "$dir.tmp"
mkdir -p "$(dirname "$dir")"
echo "debian-root: debootstrap bookworm into $dir (once; log: $dir.log)"
if ! debootstrap --variant=minbase --include="$include" bookworm "$dir.tmp" "$mirror" >"$dir.log" 2>&1; then
    tail -n 20 "$dir.log" >&2
    exit 1
fi
# Packages are fetched when a test installs something; the lists are made
# fresh then.
rm -rf "$dir.tmp"/var/cache/apt/archives/*.deb "$dir.tmp"/var/lib/apt/lists/*_Packages
mv "$dir.tmp" "$dir"
