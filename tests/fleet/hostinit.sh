#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The first process of a simulated host (run by `npusim run` inside it): keeps
# an sshd on 127.0.0.1:PORT, and the host itself, up until SIGTERM. When the
# sshd ends (a test cuts the host off by killing it and its sessions), the host
# and whatever its sessions left running go on, and a new sshd starts once
# /srv/fleet/ctl/NAME.restart appears.
#   hostinit.sh NAME PORT
name=$1 port=$2
sshd=
trap '[ -n "$sshd" ] && kill -TERM "$sshd" 2>/dev/null; exit 0' TERM HUP
mkdir -p -m 0755 /run/sshd
while :; do
    /usr/sbin/sshd -D -e -f /dev/null \
        -o "ListenAddress=127.0.0.1:$port" \
        -o HostKey=/srv/fleet/hostkey \
        -o AuthorizedKeysFile=/srv/fleet/authorized_keys \
        -o PidFile=none -o UsePAM=no -o StrictModes=no \
        -o PermitRootLogin=prohibit-password -o PasswordAuthentication=no \
        -o KbdInteractiveAuthentication=no -o MaxStartups=100 \
        -o "Subsystem=sftp internal-sftp" \
        -o "SetEnv=PATH=/srv/fleet/bin:/usr/sbin:/usr/bin:/sbin:/bin FLEET_HOST=$name" &
    sshd=$!
    wait "$sshd"
    sshd=
    echo "hostinit: sshd ended" >&2
    until [ -e "/srv/fleet/ctl/$name.restart" ]; do sleep 0.2; done
    rm -f "/srv/fleet/ctl/$name.restart"
done
