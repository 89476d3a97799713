#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs both programs of a build (default build/) under valgrind's memcheck
# on the card simulator, one fresh simulated host per case: every operation
# of the updater and of the log collector, and failing ones. A case fails
# when memcheck reports an error or a leak, or the program's exit status is
# not the expected one.
#
# Leaks: definite, indirect and possible ones are errors. Still reachable
# blocks are not: a run that fails ends with exit(), which by design leaves
# its buffers to the process end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
build=${1:-$top/build}
npusim=$build/sim/npusim

work=$(mktemp -d /tmp/velmora-valgrind.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$npusim" image --version 2.0.0 "$work/fw.bin"
export LC_ALL=C
memcheck_status=97   # none of the programs' own statuses

failed=0
# case | expected status | card 0 fault ("-": none) | program (@ is the
# build directory) and arguments
while IFS='|' read -r name status fault cmd; do
  state=$work/$name
  "$npusim" init --state "$state" >/dev/null
  [ "$fault" = - ] || "$npusim" set --state "$state" 0 fault $fault >/dev/null
  mkdir "$work/$name.cwd"
  rc=0
  (cd "$work/$name.cwd" &&
   "$npusim" run --state "$state" -- valgrind --tool=memcheck --error-exitcode=$memcheck_status \
       --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
       --show-leak-kinds=definite,indirect,possible --log-file="$work/$name.memcheck" \
       ${cmd//@/$build/}) >"$work/$name.out" 2>&1 || rc=$?
  if [ "$rc" != "$status" ]; then
    echo "valgrind: $name: exit status $rc, expected $status"
    cat "$work/$name.memcheck" "$work/$name.out"
    failed=1
  else
    echo "valgrind: $name: status $rc, $(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]* errors\).*/\1/p' \
      "$work/$name.memcheck"), $(sed -n 's/^==[0-9]*== *in use at exit: //p' "$work/$name.memcheck")"
  fi
done <<CASES
updater_list|0|-|@fw_updater/velmora_fw_updater -l
updater_whole|0|-|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin
updater_appfw_migration|0|-|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin -a 1
updater_recovery|0|-|@fw_updater/velmora_fw_updater -c -d 0 -f $work/fw.bin
updater_reset|0|-|@fw_updater/velmora_fw_updater -r -d 0
updater_dry_run|0|-|@fw_updater/velmora_fw_updater --dry-run -d 0 -f $work/fw.bin
updater_failed_transfer|255|dma-to-device|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin
updater_failed_readback|255|corrupt-readback|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin
updater_whole_json|0|-|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin --json
updater_list_json|0|-|@fw_updater/velmora_fw_updater -l --json
updater_usage_json|1|-|@fw_updater/velmora_fw_updater --json
updater_busy_json|1|busy npu0_mgmt|@fw_updater/velmora_fw_updater -d 0 -f $work/fw.bin --json
updater_history_json|0|-|@fw_updater/velmora_fw_updater --history --json
updater_metrics|0|-|@fw_updater/velmora_fw_updater --metrics
logger_ordered|0|-|@fw_logger/velmora_fw_logger -d 0
logger_dump|0|-|@fw_logger/velmora_fw_logger -d 0 --dump
logger_list|0|-|@fw_logger/velmora_fw_logger -l
logger_list_json|0|-|@fw_logger/velmora_fw_logger -l --json
logger_failed_read|1|dma-from-device flash|@fw_logger/velmora_fw_logger -d 0
CASES
exit $failed
