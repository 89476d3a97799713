#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Wall time of rollouts with the Ansible role (contrib/ansible) over SSH to
# simulated hosts (tests/fleet/harness.bash: each a machine of its own, real
# clock, the tools package already installed, image not yet copied), against
# one card's update alone on one host; then rollouts of 1, 5, 10 and 20 hosts
# of 2 cards in one batch, with the controller's CPU seconds per host.
# Prints Markdown tables; each figure is the median of the repetitions.
#
# Usage: bench/fleet_rollout.sh [BUILD_DIR] [REPETITIONS]   (as root)
#   FLEET_PLAYBOOK=FILE   measure another playbook (an older role, say)
#   FLEET_SCALE="1 5"     the numbers of hosts of the second table
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$top/build}" && pwd)
reps=${2:-3}
scale=${FLEET_SCALE:-1 5 10 20}
. "$top/tests/fleet/harness.bash"
export LC_ALL=C.UTF-8

trap fleet_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
FLEET_FORKS=25
fleet_setup
DEB=$(make_plain_package "$FLEET/pkg" 1.0.0)
cp "$DEB" "$FLEET/share/tools.deb"
"$NPUSIM" image --version 2.0.0 "$FLEET/share/fw.bin"
sum=$(sha256sum <"$FLEET/share/fw.bin" | cut -d' ' -f1)
# The package installed once, laid under every host.
host_add layer 0
host_exec layer dpkg -i /srv/fleet/tools.deb >/dev/null
LAYER=$FLEET/layer/upper

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One card's update alone: the updater on a fresh one-card host.
single() {
    local start
    host_add single 1 "$LAYER"
    start=$(now)
    host_exec single /srv/fleet/npusim run --state /var/lib/npusim --clock real -- \
        velmora_fw_updater -d 0 -f /srv/fleet/fw.bin >/dev/null
    echo "$(now) - $start" | bc
}

# rollout HOSTS CARDS [ARGS...]: a rollout to fresh hosts at 1.0.0, one
# batch; prints its wall time and the controller's CPU seconds (ansible-playbook
# and everything it waited for: its workers, ssh, the modules run locally).
rollout() {
    local hosts=$1 cards=$2 i name
    shift 2
    for name in "${FLEET_HOSTS[@]}"; do [ "$name" = layer ] || rm -rf --one-file-system "${FLEET:?}/$name"; done
    FLEET_HOSTS=()
    for ((i = 1; i <= hosts; i++)); do host_add "b$i" "$cards" "$LAYER"; done
    write_inventory
    hosts_start
    ANSIBLE_CONFIG=$FLEET/ansible.cfg ANSIBLE_HOME=$FLEET/ansible ANSIBLE_NOCOLOR=1 \
        /usr/bin/time -f '%e %U %S' -o "$FLEET/time" \
        ansible-playbook "${FLEET_PLAYBOOK:-$top/contrib/ansible/rollout.yml}" \
        -e "velmora_fw_image=$FLEET/share/fw.bin" -e "velmora_fw_image_sha256=$sum" \
        -e velmora_fw_version=2.0.0 -e "velmora_fw_package_deb=$DEB" -e "velmora_fw_fetch_dir=$FLEET/reports" \
        -e "velmora_fw_serial=$hosts" "$@" >"$FLEET/bench.log" 2>&1 ||
        { hosts_stop; cat "$FLEET/bench.log" >&2; return 1; }
    hosts_stop
    awk '{ print $1, $2 + $3 }' "$FLEET/time"
}

# measure FIELD CMD...: the median of field FIELD of CMD's output.
measure() {
    local field=$1 r
    shift
    for ((r = 0; r < reps; r++)); do "$@" | cut -d' ' -f"$field"; done | median
}
# wall_and_cpu HOSTS CARDS: "wall cpu", each the median of its own.
wall_and_cpu() {
    local r out=()
    for ((r = 0; r < reps; r++)); do out+=("$(rollout "$@")"); done
    echo "$(printf '%s\n' "${out[@]}" | cut -d' ' -f1 | median) $(printf '%s\n' "${out[@]}" | cut -d' ' -f2 | median)"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
base=$(measure 1 single)
printf '| Shape | Wall time (s) | vs. one card alone | vs. rollout 1x1 |\n|---|---|---|---|\n'
printf '| one card, updater alone on its host | %.1f | 1.00 | |\n' "$base"
one=$(measure 1 rollout 1 1)
row() { printf '| %s | %.1f | %.2f | %.2f |\n' "$1" "$2" "$(echo "$2 / $base" | bc -l)" "$(echo "$2 / $one" | bc -l)"; }
row "rollout 1 host x 1 card" "$one"
row "rollout 1 host x 4 cards" "$(measure 1 rollout 1 4)"
row "rollout 1 host x 4 cards, velmora_fw_parallel=1" "$(measure 1 rollout 1 4 -e velmora_fw_parallel=1)"
echo
printf '| Hosts x 2 cards, one batch | Wall time (s) | Controller CPU (s) | Controller CPU per host (s) |\n|---|---|---|---|\n'
for n in $scale; do
    read -r wall cpu < <(wall_and_cpu "$n" 2)
    printf '| %d | %.1f | %.1f | %.2f |\n' "$n" "$wall" "$cpu" "$(echo "$cpu / $n" | bc -l)"
done
echo
echo "median of $reps runs; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
