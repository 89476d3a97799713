#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages (velmora-fw-tools, npusim and their debug
# symbols) with dpkg-buildpackage and leaves them in OUTDIR:
#   scripts/package.sh OUTDIR
# The build runs on a copy of the source tree (the files git tracks or would
# track), so that neither the tree nor its parent directory collects build
# products. Its log is OUTDIR/build.log.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/velmora-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

src=$work/velmora-fw-tools
mkdir "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do [ -e "$top/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$top" --null -T - -cf - | tar -C "$src" -xf -

# The banner names the commit the packages were built from.
GIT_DIR=$(git -C "$top" rev-parse --absolute-git-dir)
export GIT_DIR

echo "package: building in $src (log: $out/build.log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS-}" \
        dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi
for f in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
    mv -f "$f" "$out/"
    echo "package: $out/$(basename "$f")"
done
