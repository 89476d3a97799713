# SPDX-License-Identifier: GPL-2.0-or-later
# Simulated hosts reached over SSH, for running the Ansible role against
# them. Sourced by the fleet test and the rollout benchmark.
#
# Each host is a machine of its own as far as the role can tell: its own root
# file system (tests/fleet/simhost.sh: an overlay on a Debian root made once),
# so its own package database, host name, /var/lib and /tmp, and simulated
# cards from an npusim state directory. Its first process is
# tests/fleet/hostinit.sh, run by `npusim run --clock real` inside that root,
# which keeps an sshd on a loopback port: every SSH session, and every program
# it starts, runs on that host. Nothing the role does reaches this machine's
# own files or package database.
#
# Needs: top (the source tree), BUILD (the build tree) and, once
# fleet_setup has run, FLEET (the folder holding everything made here).

NPUSIM=$BUILD/sim/npusim
# Its free_port.
. "$top/tests/common.bash"
# What a host needs besides minbase: an sshd, the Python the modules run in
# (with apt's bindings for the apt module), what the tools depend on, and the
# simulator's libraries.
FLEET_ROOT_PACKAGES=(openssh-server python3 python3-apt sudo pciutils procps libseccomp2 libfuse3-3)
FLEET_ROOT=${FLEET_DEBIAN_ROOT:-$BUILD/debian-root/fleet}
FLEET_HOSTS=()
declare -A FLEET_PORT FLEET_PID

# fleet_setup: the Debian root (made once), a temporary folder, a client key,
# a host key, and what the hosts share at /srv/fleet: the keys, the simulator,
# the hosts' first process, and the wrapper that lets the test see the cards
# of a host being updated at once; an Ansible configuration that keeps the
# controller's files inside the folder.
fleet_setup() {
    "$top/tests/package/debian-root.sh" "$FLEET_ROOT" "${FLEET_ROOT_PACKAGES[@]}" >&2 || return 1
    FLEET=$(mktemp -d /tmp/fleet.XXXXXX)
    local share=$FLEET/share
    mkdir -p "$share/bin" "$share/barrier" "$share/ctl" "$FLEET/cp" "$FLEET/ansible"
    ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$FLEET/id"
    ssh-keygen -q -t ed25519 -N '' -C fleet-test-host -f "$share/hostkey"
    cp "$FLEET/id.pub" "$share/authorized_keys"
    cp "$NPUSIM" "$top/tests/fleet/hostinit.sh" "$share/"
    : >"$FLEET/known_hosts"
    fleet_sudo_wrapper >"$share/bin/sudo"
    chmod 0755 "$share/bin/sudo"
    cat >"$FLEET/ansible.cfg" <<EOF2
[defaults]
inventory = $FLEET/inventory.yml
forks = ${FLEET_FORKS:-10}
local_tmp = $FLEET/ansible/tmp
retry_files_enabled = False
[ssh_connection]
pipelining = True
control_path_dir = $FLEET/cp
ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o ServerAliveInterval=15 -o ServerAliveCountMax=3 -o ConnectTimeout=10 -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$FLEET/known_hosts
EOF2
}

# The sudo that sessions on the hosts find first on PATH. An updater about
# to remove a card (the first step of its reset, after the install) waits
# there, when the test has armed the host with an `expect` count, until that
# many cards of the host have reached the same point: updates done one after
# the other never get there, and after a minute mark the host `missed`. On
# arrival it notes how many updaters run on the host then (`running.CARD`;
# distinct command lines, as an updater's child shares its command line
# until it has started its own program).
# Everything else goes straight to the real sudo.
fleet_sudo_wrapper() {
    cat <<'EOF2'
#!/bin/sh
case "$*" in
tee\ /sys/bus/pci/devices/*/remove)
    dir=/srv/fleet/barrier/$FLEET_HOST
    if [ -f "$dir/expect" ]; then
        card=${2#/sys/bus/pci/devices/}
        card=${card%/remove}
        ps -e -o args= | grep -E '^[^ ]*velmora_fw_updater -d ' | sort -u | wc -l >"$dir/running.$card"
        : >"$dir/arrived.$card"
        tries=0
        while [ "$(ls "$dir" | grep -c '^arrived\.')" -lt "$(cat "$dir/expect")" ]; do
            tries=$((tries + 1))
            if [ $tries -gt 600 ]; then : >"$dir/missed"; break; fi
            sleep 0.1
        done
    fi ;;
esac
exec /usr/bin/sudo "$@"
EOF2
}

# make_package OUTDIR: the tools package: the one in PACKAGES when that
# names a folder of built packages (scripts/test.sh builds them once for
# every suite), else the file FLEET_PACKAGE when set, else one built by
# scripts/package.sh. Prints the package file's path.
make_package() {
    local out=$1
    if [ -n "${PACKAGES-}" ]; then
        ls "$PACKAGES"/velmora-fw-tools_*.deb
        return
    fi
    mkdir -p "$out"
    if [ -n "${FLEET_PACKAGE:-}" ]; then
        cp "$FLEET_PACKAGE" "$out/"
    else
        "$top/scripts/package.sh" "$out" >&2 || return 1
    fi
    ls "$out"/velmora-fw-tools_*.deb
}

# make_plain_package OUTDIR VERSION: a package of the same name holding the
# programs of BUILD, as VERSION; prints its path.
make_plain_package() {
    local out=$1 version=$2 arch stage=$1/stage
    arch=$(dpkg --print-architecture)
    mkdir -p "$stage/DEBIAN" "$stage/usr/sbin"
    install -m 0755 "$BUILD/fw_updater/velmora_fw_updater" "$BUILD/fw_logger/velmora_fw_logger" "$stage/usr/sbin/"
    cat >"$stage/DEBIAN/control" <<EOF2
Package: velmora-fw-tools
Version: $version
Architecture: $arch
Maintainer: Velmora NPU firmware tools maintainers <root@localhost>
Depends: pciutils, sudo, findutils, coreutils
Section: admin
Priority: optional
Description: firmware updater and log collector for Velmora NPU cards
EOF2
    dpkg-deb --root-owner-group --build "$stage" "$out/velmora-fw-tools_${version}_${arch}.deb" >/dev/null
    rm -rf "$stage"
    echo "$out/velmora-fw-tools_${version}_${arch}.deb"
}

# machine_packages: this machine's package database, to show it untouched
# (any dpkg run on this machine changes it, so the test must have the
# machine to itself).
machine_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n'
}

# host_add NAME CARDS [LAYER]: a simulated host with cards 0..CARDS-1, each
# below a bridge of its own, all at firmware 1.0.0; with LAYER (a host's
# upper folder, see host_layer), the host starts with that host's files.
host_add() {
    local name=$1 cards=$2 layer=${3:-} i
    rm -rf --one-file-system "${FLEET:?}/$name"
    mkdir -p "$FLEET/$name" "$FLEET/share/barrier/$name"
    mkdir -m 0700 "$FLEET/$name/state"
    [ -z "$layer" ] || echo "$layer" >"$FLEET/$name/layers"
    for ((i = 0; i < cards; i++)); do echo "card $i"; done >"$FLEET/$name/host"
    "$NPUSIM" init --state "$FLEET/$name/state" --host "$FLEET/$name/host" >/dev/null
    FLEET_PORT[$name]=$(free_port)
    FLEET_HOSTS+=("$name")
    echo "[127.0.0.1]:${FLEET_PORT[$name]} $(cut -d' ' -f1,2 "$FLEET/share/hostkey.pub")" >>"$FLEET/known_hosts"
}

# host_exec NAME CMD...: runs CMD on the host's file system (host stopped),
# without its cards; paths below /srv/fleet are FLEET/share.
host_exec() {
    local name=$1
    shift
    "$top/tests/fleet/simhost.sh" "$FLEET_ROOT" "$FLEET/$name" "$name" "$FLEET/share" "$@"
}

# host_file NAME PATH: where the host's file PATH is kept on this machine,
# if the host has written it: in the upper layer of its root, or, under
# /var/lib/velmora-fw (which the host's npusim keeps in its state, as it
# keeps /run), in the state's lib/.
host_file() {
    case $2 in
    /var/lib/velmora-fw | /var/lib/velmora-fw/*) echo "$FLEET/$1/state/lib${2#/var/lib/velmora-fw}" ;;
    *) echo "$FLEET/$1/upper$2" ;;
    esac
}

# host_package NAME: the host's velmora-fw-tools, "STATUS VERSION".
host_package() {
    host_exec "$1" dpkg-query -W -f='${db:Status-Abbrev}${Version}\n' velmora-fw-tools 2>/dev/null || echo "absent"
}

# write_inventory: every host added, in the group the playbook targets.
write_inventory() {
    local name
    {
        echo "npu_hosts:"
        echo "  hosts:"
        for name in "${FLEET_HOSTS[@]}"; do
            echo "    $name:"
            echo "      ansible_port: ${FLEET_PORT[$name]}"
        done
        echo "  vars:"
        echo "    ansible_host: 127.0.0.1"
        echo "    ansible_user: root"
        echo "    ansible_ssh_private_key_file: $FLEET/id"
        echo "    ansible_python_interpreter: /usr/bin/python3"
        # Root already; and sudo's own PATH would bypass the test's wrapper.
        echo "    ansible_become: false"
    } >"$FLEET/inventory.yml"
}

# sshd_started NAME COUNT: waits until the host's sshd has said COUNT times
# that it listens.
sshd_started() {
    local name=$1 count=$2 port=${FLEET_PORT[$1]} tries=0
    until [ "$(cat "$FLEET/$name/sshd.log" 2>/dev/null | grep -c "Server listening on 127.0.0.1 port $port")" -ge "$count" ]; do
        if ! kill -0 "${FLEET_PID[$name]}" 2>/dev/null || [ $((tries += 1)) -gt 400 ]; then
            echo "sshd of $name did not start:" >&2
            cat "$FLEET/$name/sshd.log" >&2
            return 1
        fi
        sleep 0.05
    done
}

# host_start NAME: the host up, with its sshd listening on 127.0.0.1 only,
# configured by command-line options alone.
host_start() {
    local name=$1
    rm -f "$FLEET/share/ctl/$name.restart"
    "$top/tests/fleet/simhost.sh" "$FLEET_ROOT" "$FLEET/$name" "$name" "$FLEET/share" /srv/fleet/npusim run --state /var/lib/npusim --clock real -- \
        /srv/fleet/hostinit.sh "$name" "${FLEET_PORT[$name]}" >"$FLEET/$name/sshd.log" 2>&1 &
    FLEET_PID[$name]=$!
    sshd_started "$name" 1
}

# host_processes NAME: the pids of every process of the running host.
host_processes() {
    local pids=(${FLEET_PID[$1]:-}) pid child
    while [ ${#pids[@]} -gt 0 ]; do
        pid=${pids[0]}
        pids=("${pids[@]:1}")
        echo "$pid"
        for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pids+=("$child"); done
    done
}

# host_cut NAME: the host loses its network: its sshd and every SSH session
# end at once (SIGKILL); what the sessions started in sessions of their own
# goes on.
host_cut() { host_signal_sshd "$1" KILL; }

# host_freeze NAME / host_thaw NAME: the host's network hangs instead: its
# sshd and every SSH session stop answering (SIGSTOP), with their
# connections left open, until thawed (SIGCONT); the rest of the host runs on.
host_freeze() { host_signal_sshd "$1" STOP; }
host_thaw() { host_signal_sshd "$1" CONT; }
host_signal_sshd() {
    local pid
    for pid in $(host_processes "$1"); do
        [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = sshd ] && kill -"$2" "$pid" 2>/dev/null
    done
    return 0
}

# host_reconnect NAME: a new sshd on the host cut off.
host_reconnect() {
    local count
    count=$(grep -c "Server listening" "$FLEET/$1/sshd.log")
    : >"$FLEET/share/ctl/$1.restart"
    sshd_started "$1" $((count + 1))
}

# host_stop NAME: ends the host's run; the sshd and every process on the
# host end with it, and its state is saved.
host_stop() {
    local pid=${FLEET_PID[$1]:-}
    [ -n "$pid" ] || return 0
    host_thaw "$1"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    FLEET_PID[$1]=
}

hosts_start() { local name; for name in "${FLEET_HOSTS[@]}"; do host_start "$name" || return 1; done; }
hosts_stop() { local name; for name in "${FLEET_HOSTS[@]}"; do host_stop "$name"; done; }

# card_fw NAME DEVNUM: the firmware version the card runs.
card_fw() {
    "$NPUSIM" show --state "$FLEET/$1/state" | sed -nE "s/^card $2 .* fw=([^ ]+) .*/\1/p"
}

# playbook LOG ARGS...: the example playbook (or FLEET_PLAYBOOK) with the
# test's configuration; its output goes to LOG. Returns ansible-playbook's
# status.
playbook() {
    local log=$1
    shift
    ANSIBLE_CONFIG=$FLEET/ansible.cfg ANSIBLE_HOME=$FLEET/ansible ANSIBLE_NOCOLOR=1 \
        ansible-playbook "${FLEET_PLAYBOOK:-$top/contrib/ansible/rollout.yml}" "$@" >"$log" 2>&1
}

# fleet_teardown: no host, sshd, session or key of ours left.
fleet_teardown() {
    hosts_stop
    [ -n "${FLEET:-}" ] && rm -rf --one-file-system "$FLEET"
    FLEET=
}
