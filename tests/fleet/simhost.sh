#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs CMD as root on a simulated host NAME of its own: its own root file
# system (an overlay on the Debian root ROOT whose changes go to DIR/upper),
# its own host name, and the folder SHARE at /srv/fleet:
#   tests/fleet/simhost.sh ROOT DIR NAME SHARE CMD [ARGS...]
# ROOT is never changed, and DIR/upper keeps the host's files from one run to
# the next. With DIR/layers listing folders (one a line), each is laid between
# ROOT and the host's own changes: a package installed once for many hosts.
# The mounts are made in a private mount namespace, so the machine never sees
# them and they go with the host's last process.
set -euo pipefail

if [ "${1-}" != --inside ]; then
    [ $# -ge 5 ] || { echo "usage: $0 ROOT DIR NAME SHARE CMD [ARGS...]" >&2; exit 2; }
    [ -d "$1/usr" ] || { echo "$0: $1 is no Debian root" >&2; exit 2; }
    exec unshare --mount --uts --propagation private "$0" --inside "$@"
fi

root=$(cd "$2" && pwd) dir=$(cd "$3" && pwd) name=$4 share=$(cd "$5" && pwd)
shift 5
new=$dir/root
mkdir -p "$dir/upper" "$dir/work" "$new"
lower=$root
if [ -s "$dir/layers" ]; then
    while read -r layer; do lower=$layer:$lower; done <"$dir/layers"
fi
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" "$new"
hostname "$name"
echo "$name" >"$new/etc/hostname"
grep -qsw "$name" "$new/etc/hosts" || echo "127.0.1.1 $name" >>"$new/etc/hosts"
mkdir -p "$new/srv/fleet"
mount --bind "$share" "$new/srv/fleet"
# The simulator's state, for the simulated cards of `npusim run` on the host.
if [ -d "$dir/state" ]; then
    mkdir -p "$new/var/lib/npusim"
    mount --bind "$dir/state" "$new/var/lib/npusim"
fi
exec chroot "$new" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
