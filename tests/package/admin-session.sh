#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Run inside a clean Debian root (by in-debian-root.sh) with the packages in
# /mnt/share: installs them as an administrator would and uses the tools on
# a simulated host. Each step's output goes to /mnt/share/out/STEP.out, its
# standard error to STEP.err and its exit status to STEP.status, for the
# test to judge.
set -u
share=/mnt/share
out=$share/out
mkdir -p "$out"

step() {
    local name=$1
    shift
    "$@" >"$out/$name.out" 2>"$out/$name.err"
    echo $? >"$out/$name.status"
}

export DEBIAN_FRONTEND=noninteractive
step apt-update apt-get update -q
step install apt-get install -y -q "$share"/velmora-fw-tools_*.deb "$share"/npusim_*.deb
step packages dpkg-query -W -f '${Package} ${db:Status-Status}\n' \
    velmora-fw-tools npusim pciutils sudo bash-completion
step which command -v velmora_fw_updater velmora_fw_logger npusim setpci sudo

npusim init --state /root/host >/dev/null
step list npusim run --state /root/host -- velmora_fw_updater -l
npusim events --state /root/host --clear
step reset npusim run --state /root/host -- velmora_fw_updater -r -d 0
step reset-events npusim events --state /root/host
step man env MANWIDTH=80 MANPAGER=cat man --warnings 8 velmora_fw_updater
step complete npusim run --state /root/host -- bash "$share/complete.bash" \
    'velmora_fw_updater -d ' 'velmora_fw_logger --bdf ' 'npusim run -- velmora_fw_u'
