# SPDX-License-Identifier: GPL-2.0-or-later
# Simulated hosts reached over SSH, for running the Ansible role against
# them. Sourced by the fleet test and the rollout benchmark.
#
# Each host is an npusim state directory with an sshd on its own loopback
# port, started as the command of `npusim run --clock real`, so that every
# SSH session, and every program it starts, runs on that simulated host.
# All hosts share this machine's file system (only /sys, /dev, /run and /proc
# are theirs), so each gets its own work and temporary folders.
#
# Needs: top (the source tree), BUILD (the build tree) and, once
# fleet_setup has run, FLEET (the folder holding everything made here).

NPUSIM=$BUILD/sim/npusim
FLEET_HOSTS=()
declare -A FLEET_PORT FLEET_PID
FLEET_INSTALLED=

# fleet_lock: waits until no other user of this harness runs on the machine:
# they would share its package and its dpkg database.
fleet_lock() {
    exec 9>>/run/lock/velmora-fleet-test.lock
    flock -w 900 9 || { echo "fleet: another fleet test or benchmark still runs" >&2; return 1; }
}

# fleet_setup: a temporary folder, a client key, a host key, the wrapper
# that lets the test see the cards of a host being updated at once, and an
# Ansible configuration that keeps everything inside the folder.
fleet_setup() {
    FLEET=$(mktemp -d /tmp/fleet.XXXXXX)
    mkdir -p "$FLEET/bin" "$FLEET/barrier" "$FLEET/cp" "$FLEET/ansible"
    ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$FLEET/id"
    ssh-keygen -q -t ed25519 -N '' -C fleet-test-host -f "$FLEET/hostkey"
    cp "$FLEET/id.pub" "$FLEET/authorized_keys"
    : >"$FLEET/known_hosts"
    fleet_sudo_wrapper >"$FLEET/bin/sudo"
    chmod 0755 "$FLEET/bin/sudo"
    cat >"$FLEET/ansible.cfg" <<EOF
[defaults]
inventory = $FLEET/inventory.yml
forks = 10
local_tmp = $FLEET/ansible/tmp
retry_files_enabled = False
[ssh_connection]
pipelining = True
control_path_dir = $FLEET/cp
ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$FLEET/known_hosts
EOF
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
    cat <<EOF
#!/bin/sh
case "\$*" in
tee\ /sys/bus/pci/devices/*/remove)
    dir=$FLEET/barrier/\$FLEET_HOST
    if [ -f "\$dir/expect" ]; then
        card=\${2#/sys/bus/pci/devices/}
        card=\${card%/remove}
        ps -e -o args= | grep -E '^[^ ]*velmora_fw_updater -d ' | sort -u | wc -l >"\$dir/running.\$card"
        : >"\$dir/arrived.\$card"
        tries=0
        while [ "\$(ls "\$dir" | grep -c '^arrived\\.')" -lt "\$(cat "\$dir/expect")" ]; do
            tries=\$((tries + 1))
            if [ \$tries -gt 600 ]; then : >"\$dir/missed"; break; fi
            sleep 0.1
        done
    fi ;;
esac
exec /usr/bin/sudo "\$@"
EOF
}

# make_package OUTDIR: the tools package: the one in PACKAGES when that
# names a folder of built packages (scripts/test.sh builds them once for
# every suite), else built by scripts/package.sh where the tree has it, else
# a package of the same name and contents made from the programs in BUILD.
# Prints the package file's path.
make_package() {
    local out=$1
    if [ -n "${PACKAGES-}" ]; then
        ls "$PACKAGES"/velmora-fw-tools_*.deb
        return
    fi
    mkdir -p "$out"
    if [ -x "$top/scripts/package.sh" ]; then
        "$top/scripts/package.sh" "$out" >&2
    else
        local version arch stage=$out/stage
        version=$(sed -nE 's/^project\(velmora_fw_tools VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")
        arch=$(dpkg --print-architecture)
        mkdir -p "$stage/DEBIAN" "$stage/usr/sbin"
        install -m 0755 "$BUILD/fw_updater/velmora_fw_updater" "$BUILD/fw_logger/velmora_fw_logger" "$stage/usr/sbin/"
        cat >"$stage/DEBIAN/control" <<EOF
Package: velmora-fw-tools
Version: $version
Architecture: $arch
Maintainer: Velmora NPU firmware tools maintainers <root@localhost>
Depends: pciutils, sudo, findutils, coreutils
Section: admin
Priority: optional
Description: firmware updater and log collector for Velmora NPU cards
EOF
        dpkg-deb --root-owner-group --build "$stage" "$out/velmora-fw-tools_${version}_${arch}.deb" >/dev/null
        rm -rf "$stage"
    fi
    ls "$out"/velmora-fw-tools_*.deb
}

# package_absent: true when this machine has no velmora-fw-tools installed.
package_absent() {
    ! dpkg-query -W -f='${Status}' velmora-fw-tools 2>/dev/null | grep -q 'install ok installed'
}

# free_port: a loopback port nobody listens on now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# host_add NAME CARDS: a simulated host with cards 0..CARDS-1, each below a
# bridge of its own, all at firmware 1.0.0.
host_add() {
    local name=$1 cards=$2 i
    mkdir -p "$FLEET/$name/work" "$FLEET/$name/tmp" "$FLEET/$name/async" "$FLEET/barrier/$name"
    for ((i = 0; i < cards; i++)); do echo "card $i"; done >"$FLEET/$name/host"
    "$NPUSIM" init --state "$FLEET/$name/state" --host "$FLEET/$name/host" >/dev/null
    FLEET_PORT[$name]=$(free_port)
    FLEET_HOSTS+=("$name")
    echo "[127.0.0.1]:${FLEET_PORT[$name]} $(cut -d' ' -f1,2 "$FLEET/hostkey.pub")" >>"$FLEET/known_hosts"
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
            echo "      velmora_fw_workdir: $FLEET/$name/work"
            echo "      ansible_remote_tmp: $FLEET/$name/tmp"
            echo "      ansible_async_dir: $FLEET/$name/async"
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

# host_start NAME: the host's sshd, listening on 127.0.0.1 only, with a
# configuration made of command-line options alone.
host_start() {
    local name=$1 port=${FLEET_PORT[$1]} tries=0
    "$NPUSIM" run --state "$FLEET/$name/state" --clock real -- \
        sh -c 'mkdir -p -m 0755 /run/sshd && exec "$@"' sshd \
        /usr/sbin/sshd -D -e -f /dev/null \
        -o "ListenAddress=127.0.0.1:$port" \
        -o "HostKey=$FLEET/hostkey" \
        -o "AuthorizedKeysFile=$FLEET/authorized_keys" \
        -o PidFile=none -o UsePAM=no -o StrictModes=no \
        -o PermitRootLogin=prohibit-password -o PasswordAuthentication=no \
        -o KbdInteractiveAuthentication=no -o MaxStartups=100 \
        -o "Subsystem=sftp internal-sftp" \
        -o "SetEnv=PATH=$FLEET/bin:/usr/sbin:/usr/bin:/sbin:/bin FLEET_HOST=$name" \
        >"$FLEET/$name/sshd.log" 2>&1 &
    FLEET_PID[$name]=$!
    until grep -qs "Server listening on 127.0.0.1 port $port" "$FLEET/$name/sshd.log"; do
        if ! kill -0 "${FLEET_PID[$name]}" 2>/dev/null || [ $((tries += 1)) -gt 200 ]; then
            echo "sshd of $name did not start:" >&2
            cat "$FLEET/$name/sshd.log" >&2
            return 1
        fi
        sleep 0.05
    done
}

# host_stop NAME: ends the host's run; the sshd and every session on the
# host end with it, and its state is saved.
host_stop() {
    local pid=${FLEET_PID[$1]:-}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    FLEET_PID[$1]=
}

hosts_start() { local name; for name in "${FLEET_HOSTS[@]}"; do host_start "$name"; done; }
hosts_stop() { local name; for name in "${FLEET_HOSTS[@]}"; do host_stop "$name"; done; }

# card_fw NAME DEVNUM: the firmware version the card runs (hosts stopped).
card_fw() {
    "$NPUSIM" show --state "$FLEET/$1/state" | sed -nE "s/^card $2 .* fw=([^ ]+) .*/\1/p"
}

# install_package DEB: installs the package on this machine, remembering to
# remove it in fleet_teardown.
install_package() {
    dpkg -i "$1" >/dev/null
    FLEET_INSTALLED=1
}

# playbook LOG ARGS...: the example playbook with the test's configuration;
# its output goes to LOG. Returns ansible-playbook's status.
playbook() {
    local log=$1
    shift
    ANSIBLE_CONFIG=$FLEET/ansible.cfg ANSIBLE_HOME=$FLEET/ansible ANSIBLE_REMOTE_TMP=$FLEET/ansible/remote \
        ANSIBLE_NOCOLOR=1 \
        ansible-playbook "$top/contrib/ansible/rollout.yml" "$@" >"$log" 2>&1
}

# fleet_teardown: no sshd, no session, no key, no package of ours left.
fleet_teardown() {
    hosts_stop
    if [ -n "$FLEET_INSTALLED" ] && ! package_absent; then
        dpkg --purge velmora-fw-tools >/dev/null || true
        FLEET_INSTALLED=
    fi
    [ -n "${FLEET:-}" ] && rm -rf "$FLEET"
    FLEET=
}
