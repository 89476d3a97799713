#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Wall time of a rollout with the Ansible role (contrib/ansible) over SSH to
# simulated hosts with the real clock, for a few shapes of hosts x cards,
# against one card's update alone on one host. Prints a Markdown table.
#
# Usage: bench/fleet_rollout.sh [BUILD_DIR] [REPETITIONS]   (as root)
# Installs the tools package on this machine for the run and removes it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$top/build}" && pwd)
reps=${2:-3}
. "$top/tests/fleet/harness.bash"
export LC_ALL=C.UTF-8

fleet_lock
package_absent || { echo "fleet_rollout: remove velmora-fw-tools first (dpkg --purge velmora-fw-tools)" >&2; exit 1; }
trap fleet_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fleet_setup
DEB=$(make_package "$FLEET/pkg")
install_package "$DEB"
"$NPUSIM" image --version 2.0.0 "$FLEET/fw.bin"
sum=$(sha256sum <"$FLEET/fw.bin" | cut -d' ' -f1)

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One card's update alone: the updater on a fresh one-card host.
single() {
    local state=$FLEET/single start
    "$NPUSIM" init --state "$state" --host <(echo "card 0") >/dev/null
    start=$(now)
    "$NPUSIM" run --state "$state" --clock real -- velmora_fw_updater -d 0 -f "$FLEET/fw.bin" >/dev/null
    since "$start"
    rm -rf "$state"
}

# rollout_time HOSTS CARDS [ARGS...]: a rollout to fresh hosts at 1.0.0.
rollout_time() {
    local hosts=$1 cards=$2 i start
    shift 2
    FLEET_HOSTS=()
    for ((i = 1; i <= hosts; i++)); do
        rm -rf "${FLEET:?}/b$i"
        host_add "b$i" "$cards"
    done
    write_inventory
    hosts_start
    start=$(now)
    playbook "$FLEET/bench.log" -e "velmora_fw_image=$FLEET/fw.bin" -e "velmora_fw_image_sha256=$sum" \
        -e velmora_fw_version=2.0.0 -e "velmora_fw_package_deb=$DEB" -e "velmora_fw_fetch_dir=$FLEET/reports" \
        -e "velmora_fw_serial=$hosts" "$@" || { hosts_stop; cat "$FLEET/bench.log" >&2; return 1; }
    since "$start"
    hosts_stop
}

measure() { # LABEL CMD...: the median of the repetitions
    local label=$1 r times=()
    shift
    for ((r = 0; r < reps; r++)); do times+=("$("$@")"); done
    printf '%s\n' "${times[@]}" | median
}

base=$(measure single single)
printf '| Shape | Wall time (s) | vs. one card alone | vs. rollout 1x1 |\n|---|---|---|---|\n'
printf '| one card, updater alone on its host | %.1f | 1.00 | |\n' "$base"
one=$(measure 1x1 rollout_time 1 1)
row() { printf '| %s | %.1f | %.2f | %.2f |\n' "$1" "$2" "$(echo "$2 / $base" | bc -l)" "$(echo "$2 / $one" | bc -l)"; }
row "rollout 1 host x 1 card" "$one"
row "rollout 1 host x 4 cards" "$(measure 1x4 rollout_time 1 4)"
row "rollout 1 host x 4 cards, velmora_fw_parallel=1" "$(measure 1x4s rollout_time 1 4 -e velmora_fw_parallel=1)"
row "rollout 3 hosts x 1 card, one batch of 3" "$(measure 3x1 rollout_time 3 1)"
row "rollout 3 hosts x 4 cards, one batch of 3" "$(measure 3x4 rollout_time 3 4)"
echo
echo "median of $reps runs; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
