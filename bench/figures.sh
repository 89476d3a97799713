#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Measures the figures of bench/README.md on this machine (as root, with a
# built build/ or the build directory given): each program's wall time on
# the simulated host under the virtual clock beside the cost of the shell
# commands and device requests it must run, run alone on the same host;
# discovery for 1, 4 and 16 cards; each program's peak memory.
# Needs hyperfine and GNU time (scripts/setup.sh installs them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
build=${1:-$top/build}
runs=${RUNS:-30}
npusim=$build/sim/npusim
updater=$build/fw_updater/velmora_fw_updater
logger=$build/fw_logger/velmora_fw_logger

work=$(mktemp -d /tmp/velmora-figures.XXXXXX)
trap 'rm -rf "$work"' EXIT
state=$work/host
export LC_ALL=C
"$npusim" image --version 2.0.0 "$work/fw.bin" >/dev/null

echo "## Machine"
echo
echo "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores"
echo "- memory: $(free -g | awk '/^Mem:/ {print $2}') GiB; kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "- compiler: $(g++ --version | head -n 1), $(grep -o -- ' -O[0-9s] ' "$build/compile_commands.json" | head -n 1 | tr -d ' ')"
echo "- load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# capture NAME ARGS...: runs a program on a fresh host and keeps what it
# did outside itself: each shell command (a /bin/sh that notes its -c
# argument is bound over the real one inside the simulated host only), and
# the device requests (the simulator's event log).
cp /usr/bin/dash "$work/dash"
capture() {
  local name=$1
  shift
  cat >"$work/logsh" <<LOGSH
#!$work/dash
[ "\$1" = -c ] && printf '%s\\n' "\$2" >>"$work/$name.cmds"
exec "$work/dash" "\$@"
LOGSH
  chmod +x "$work/logsh"
  "$npusim" init --state "$state" >/dev/null
  "$npusim" events --state "$state" --clear
  rm -rf "$work/cwd" && mkdir "$work/cwd"
  (cd "$work/cwd" && "$npusim" run --state "$state" -- sh -c \
     "mount --bind $work/logsh /bin/sh && exec \"\$@\"" sh "$@" >/dev/null)
  "$npusim" events --state "$state" >"$work/$name.io"
  # The files it wrote, to be written again of the same sizes.
  find "$work/cwd" -type f -printf 'file %s\n' >>"$work/$name.io"
}

# The captured commands and requests run alone: the requests and file
# writes by io_replay in one process, each command through sh -c as popen
# and system run it.
mandated() {
  echo "$npusim run --state $state -- sh -c '$build/bench/io_replay $work/fw.bin <$work/$1.io;" \
       "while IFS= read -r c; do sh -c \"\$c\" >/dev/null 2>&1; done <$work/$1.cmds'"
}

# compare NAME LABEL ARGS...: hyperfine of the program, of what it must
# run and of the simulated host alone, each on a fresh host.
compare() {
  local name=$1 label=$2
  shift 2
  capture "$name" "$@"
  (cd "$work/cwd" && hyperfine -N --warmup 3 --runs "$runs" --style none \
     --prepare "$npusim init --state $state" \
     --export-csv "$work/$name.csv" \
     -n program "$npusim run --state $state -- $*" \
     -n mandated "$(mandated "$name")" \
     -n host "$npusim run --state $state -- true" >/dev/null)
  # CSV columns: command, mean, stddev, median, user, system, min, max (s).
  awk -F, -v name="$label" -v cmds="$(wc -l <"$work/$name.cmds")" \
      -v reqs="$(grep -cE '^(ioctl|open-excl|sleep|file)' "$work/$name.io")" '
    NR > 1 { med[$1] = $4 * 1000; min[$1] = $7 * 1000 }
    END {
      printf "| %s | %d + %d | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.2f / %.2f |\n", name,
             cmds, reqs, med["program"], min["program"], med["mandated"], min["mandated"],
             med["host"], min["host"], med["program"] / med["mandated"], min["program"] / min["mandated"]
    }' "$work/$name.csv"
}

echo
echo "## Programs beside what they must run (virtual clock; median / minimum of $runs runs, ms)"
echo
echo "| Run | shell commands + requests and files | program | the same commands, requests and files alone | simulated host alone | ratio |"
echo "|---|---|---|---|---|---|"
compare whole "update, whole" "$updater" -d 0 -f "$work/fw.bin"
compare appfw "update, appfw" "$updater" -d 0 -f "$work/fw.bin" -a 1
compare logger "log collection" "$logger" -d 0 --suffix _bench
compare dump "log collection, --dump" "$logger" -d 0 --dump --suffix _bench

echo
echo "## Discovery (velmora_fw_updater -l; median / minimum of $runs runs, ms)"
echo
echo "| Cards | -l | simulated host alone | -l less the host (minimum) | each card more, from the row above |"
echo "|---|---|---|---|---|"
echo "0 0" >"$work/prev"
for n in 1 4 16; do
  for ((i = 0; i < n; i++)); do echo "card $i"; done >"$work/cards$n.host"
  "$npusim" init --state "$work/d$n" --host "$work/cards$n.host" >/dev/null
  hyperfine -N --warmup 3 --runs "$runs" --style none --export-csv "$work/d$n.csv" \
     -n list "$npusim run --state $work/d$n -- $updater -l" \
     -n host "$npusim run --state $work/d$n -- true" >/dev/null
  read -r pn pm <"$work/prev"
  awk -F, -v n="$n" -v pn="$pn" -v pm="$pm" -v prev="$work/prev" '
    NR > 1 { med[$1] = $4 * 1000; min[$1] = $7 * 1000 }
    END { own = min["list"] - min["host"]
          step = pn ? sprintf("%.2f", (own - pm) / (n - pn)) : "-"
          printf "| %d | %.1f / %.1f | %.1f / %.1f | %.1f | %s |\n", n, med["list"], min["list"],
                 med["host"], min["host"], own, step
          print n, own >prev }' "$work/d$n.csv"
done

echo
echo "## Peak memory (/usr/bin/time -v, maximum resident set size)"
echo
echo "| Run | KiB |"
echo "|---|---|"
peak() {
  local name=$1
  shift
  "$npusim" init --state "$state" >/dev/null
  (cd "$work" && "$npusim" run --state "$state" -- /usr/bin/time -v "$@" 2>&1 >/dev/null) |
    sed -n "s/^.*Maximum resident set size (kbytes): /| $name | /p" | sed 's/$/ |/'
}
peak "velmora_fw_updater -d 0 -f (whole)" "$updater" -d 0 -f "$work/fw.bin"
peak "velmora_fw_updater -a 1 (appfw)" "$updater" -d 0 -f "$work/fw.bin" -a 1
peak "velmora_fw_updater -l" "$updater" -l
peak "velmora_fw_logger -d 0" "$logger" -d 0 --suffix _bench
peak "velmora_fw_logger --dump" "$logger" -d 0 --dump --suffix _bench
peak "sudo true (a command the updater runs)" sudo true
