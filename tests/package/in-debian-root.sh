#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs CMD as root in a throwaway copy of the Debian root ROOT, with the
# directory SHARE at /mnt/share:
#   tests/package/in-debian-root.sh ROOT SHARE CMD [ARGS...]
# ROOT itself is never changed: the copy is an overlay whose changes go to a
# temporary directory, removed afterwards. Every mount (the overlay, /proc,
# /sys, /dev) is made in a private mount namespace, so the machine never sees
# them and they end with the run, also when it fails.
set -euo pipefail

if [ "${1-}" != --inside ]; then
    [ $# -ge 3 ] || { echo "usage: $0 ROOT SHARE CMD [ARGS...]" >&2; exit 2; }
    [ -d "$1/usr" ] || { echo "$0: $1 is no Debian root" >&2; exit 2; }
    tmp=$(mktemp -d /tmp/debian-root.XXXXXX)
    # Removed from outside the namespace, where none of its mounts exist.
    trap 'rm -rf --one-file-system "$tmp"' EXIT
    rc=0
    unshare --mount --propagation private "$0" --inside "$tmp" "$@" || rc=$?
    exit $rc
fi

tmp=$2 root=$(cd "$3" && pwd) share=$(cd "$4" && pwd)
shift 4
new=$tmp/root
mkdir "$tmp/upper" "$tmp/work" "$new"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$tmp/upper,workdir=$tmp/work" "$new"
mount -t proc proc "$new/proc"
mount -t sysfs sysfs "$new/sys"
mount --rbind /dev "$new/dev"
mount --bind /etc/resolv.conf "$new/etc/resolv.conf"
mkdir -p "$new/mnt/share"
mount --bind "$share" "$new/mnt/share"
exec chroot "$new" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
