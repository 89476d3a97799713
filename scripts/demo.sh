#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing for it, builds the programs and the simulator,
# and shows the main job on a simulated host of two cards, in real time:
# list the cards, update card 0, list them again, collect card 0's logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
say() { printf 'demo: %s\n' "$*"; }
say "installing what the demonstration needs, where missing (scripts/setup.sh --demo)"
"$top/scripts/setup.sh" --demo
# A build/ that the test command made keeps its tests; a new one gets what
# the demonstration runs, and the test command adds the rest. A warning
# (another compiler, headers the demonstration does not install) is shown
# but does not stop it; the test command's build fails on one.
only=()
[ -f "$top/build/CMakeCache.txt" ] || only=(-DBUILD_TESTING=OFF -DFW_BUILD_BENCH=OFF)
say "building the programs and the simulator in build/"
"$top/scripts/build.sh" "$top/build" -DFW_WERROR=OFF "${only[@]}"

bin=$top/build
work=$(mktemp -d /tmp/velmora-demo.XXXXXX)
state=$work/host
sim() { "$bin/sim/npusim" run --state "$state" --clock real -- "$@"; }
# The commands stand out in bold on a terminal, and only there.
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }

say "a simulated host of two cards in $state, and a firmware image 2.1.0"
"$bin/sim/npusim" init --state "$state"
"$bin/sim/npusim" image --version 2.1.0 "$work/fw_v2.1.0.bin"

step velmora_fw_updater -l
sim "$bin/fw_updater/velmora_fw_updater" -l
step velmora_fw_updater -d 0 -f "$work/fw_v2.1.0.bin"
sim "$bin/fw_updater/velmora_fw_updater" -d 0 -f "$work/fw_v2.1.0.bin"
step velmora_fw_updater -l
sim "$bin/fw_updater/velmora_fw_updater" -l

step velmora_fw_logger -d 0
mkdir -p "$work/logs"
(cd "$work/logs" && sim "$bin/fw_logger/velmora_fw_logger" -d 0)
echo
echo "Logs are in $work/logs:"
ls -l "$work/logs"
echo
echo "End of the ordered debug log:"
tail -n 12 "$work"/logs/velmora_fw_debug_log_npu0-*.log
echo
say "to try the programs by hand on this host: scripts/shell.sh --state $state"
