#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The scenarios of the kernel tier, run by /init in the guest on Linux's own
# PCI subsystem, with the test driver bound to QEMU's edu devices and the
# card model behind it. TAP on standard output. They run in order, on one
# guest: each leaves its card back and tells what it runs now, and the next
# one starts from there.
#
# Output is compared with the simulated host's golden files wherever the
# behaviour is the same. The number of progress dots follows real time here,
# so a line of dots reads as one dot on both sides.
set -u
export LC_ALL=C
GOLDEN=/kernel-tier/golden
EXPECTED=/kernel-tier
WORK=/tmp/work
STATE=${STATE:-/var/tmp/npusim}
mkdir -p "$WORK"
cd "$WORK" || exit 1


scenarios=(list busy driver whole appfw recovery reset killed shared logger)
# npu.scenarios=a,b on the kernel command line runs only those, in this
# order (the later ones expect what the earlier ones leave behind).
if wanted=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^npu\.scenarios=//p') && [ -n "$wanted" ]; then
    picked=()
    for s in "${scenarios[@]}"; do
        case ",$wanted," in *",$s,"*) picked+=("$s") ;; esac
    done
    scenarios=("${picked[@]}")
fi
echo "1..${#scenarios[@]}"

n=0
note() { sed 's/^/# /'; }
fail() { echo "$*" >>"$WORK/why"; return 1; }

normalise() {
    sed -E -e 's/: built @ [0-9a-f]+, v/: built @ REV, v/' \
           -e 's/(\(E\) \[[A-Za-z_]+):[0-9]+\]/\1:LINE]/g' \
           -e 's/_npu([0-9]+)-[0-9]{8}_[0-9]{6}\.log/_npu\1-DATE_TIME.log/g' \
           -e 's/^\.+$/./'
}
drop_machine_notes() {
    sed -E -e '/^sudo: unable to resolve host /d' -e '/^sudo: setrlimit\(RLIMIT_CORE\): /d'
}

# expect GOLDEN STATUS -- CMD...: standard output as golden/GOLDEN.out (and
# standard error as GOLDEN.err where there is one), exit status STATUS.
expect() {
    local name=$1 status=$2 rc=0 file
    shift 3
    "$@" >"$WORK/$name.out.raw" 2>"$WORK/$name.err.raw" || rc=$?
    normalise <"$WORK/$name.out.raw" >"$WORK/$name.out"
    drop_machine_notes <"$WORK/$name.err.raw" | normalise >"$WORK/$name.err"
    file=$GOLDEN/$name.out
    [ -f "$file" ] || file=$EXPECTED/$name.out
    diff -u <(normalise <"$file") "$WORK/$name.out" >>"$WORK/why" || fail "$name: standard output differs"
    if [ -f "$GOLDEN/$name.err" ]; then
        diff -u <(normalise <"$GOLDEN/$name.err") "$WORK/$name.err" >>"$WORK/why" || fail "$name: standard error differs"
    fi
    [ "$rc" = "$status" ] || fail "$name: exit status $rc, not $status; standard error: $(cat "$WORK/$name.err.raw")"
}

# Lists sorted by card: the programs print cards in the order find meets
# their nodes in /dev, which is the file system's (devtmpfs here, tmpfs on
# the simulated host), not theirs.
sorted_list() {
    awk '/^ +[0-9]+ +\/dev\// { rows[++n] = $0; next }
         { if (n) { flush() } print }
         function flush(  i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
             if (rows[j] < rows[i]) { t = rows[i]; rows[i] = rows[j]; rows[j] = t }
             for (i = 1; i <= n; i++) print rows[i]; n = 0 }
         END { if (n) flush() }'
}

# The card's side of a run: the requests that reached it and what its
# firmware did, as the simulated host logs them. Left out: the polls, whose
# number follows real time here, and the version, which differs from run to
# run of this sequence.
card_side() {
    grep -E '^(ioctl|fw) ' | grep -vE ' (FW_VERSION|FW_UPDATE_STATUS|FW_RECOVERY_STATUS) ' |
        sed -E 's/ [0-9]+\.[0-9]+\.[0-9]+$/ V/'
}
# same_card_side GOLDEN BEFORE: the events since BEFORE, as golden/GOLDEN.events.
same_card_side() {
    diff -u <(card_side <"$GOLDEN/$1.events") <(events_since "$2" | card_side) >>"$WORK/why" ||
        fail "$1: the card saw other requests than on the simulated host"
}

card() { npusim show --state "$STATE" | grep "^card $1 "; }
events_since() { tail -n +"$(($1 + 1))" "$STATE/events"; }
event_count() { wc -l <"$STATE/events"; }
image() { npusim image --version "$1" "$WORK/fw.bin"; }

# The card is bound with its nodes and runs VERSION, as the kernel, the
# driver's attribute and the card model all tell.
card_back() {
    local d=$1 version=$2 node
    for node in "" ch0 ch1 _mgmt; do
        [ -c "/dev/npu$d$node" ] || fail "/dev/npu$d$node is not there" || return 1
    done
    [ "$(cat "/sys/class/npu_mgmt/npu${d}_mgmt/fw_version")" = "$version" ] ||
        fail "npu$d runs $(cat "/sys/class/npu_mgmt/npu${d}_mgmt/fw_version"), not $version" || return 1
    card "$d" | grep -q " present fw=$version " || fail "card model: $(card "$d")"
}

# ---- The scenarios -----------------------------------------------------------

# -l of both programs: every card, with the version the card runs.
s_list() {
    local prog rc
    for prog in velmora_fw_updater velmora_fw_logger; do
        rc=0
        "$prog" -l >"$WORK/list.out" 2>"$WORK/list.err" || rc=$?
        [ "$rc" = 0 ] || fail "$prog -l: status $rc: $(cat "$WORK/list.err")" || return 1
        [ ! -s "$WORK/list.err" ] || fail "$prog -l: $(cat "$WORK/list.err")" || return 1
        sorted_list <"$WORK/list.out" | normalise | diff -u "$EXPECTED/${prog#velmora_fw_}_list_4.out" - >>"$WORK/why" ||
            fail "$prog -l, sorted by card, differs" || return 1
    done
}

# A process holding a node: the updater refuses the card before it opens it.
s_busy() {
    local holder before rc=0 got
    image 2.0.0
    sleep 600 </dev/npu0ch1 &
    holder=$!
    # The holder opens the node in its own time: wait until it has.
    for _ in $(seq 200); do
        [ "$(readlink "/proc/$holder/fd/0")" = /dev/npu0ch1 ] && break
        sleep 0.05
    done
    before=$(event_count)
    expect update_busy 1 -- velmora_fw_updater -d 0 -f fw.bin || rc=1
    kill "$holder"; wait "$holder" 2>/dev/null
    [ "$rc" = 0 ] || return 1
    [ -z "$(events_since "$before")" ] || fail "the card saw requests: $(events_since "$before")" || return 1
    # Held by this shell, the node is busy for another process; once let
    # go, free again.
    exec 7</dev/npu0ch1
    got=$(npusim_client open-excl /dev/npu0ch1)
    exec 7<&-
    [ "$got" = EBUSY ] || fail "an exclusive open of a node another process holds: $got" || return 1
    got=$(npusim_client open-excl /dev/npu0ch1)
    [ "$got" = ok ] || fail "an exclusive open of a free node: $got" || return 1
    card_back 0 1.0.0
}

# The driver's answers, as the simulated host's driver gives them; and a
# descriptor of a removed card stays dead after the rescan.
s_driver() {
    local got before
    while IFS='|' read -r want args; do
        # shellcheck disable=SC2086
        got=$(npusim_client $args 2>&1)
        [ "$got" = "$want" ] || fail "npusim_client $args: $got, not $want" || return 1
    done <<'EOF'
ok 0 0 0|admin /dev/npu1_mgmt 104
EINVAL|admin /dev/npu1ch0 104
EINVAL|dma-to /dev/npu1ch1 0x801f00000 16
EINVAL|dma-from /dev/npu1ch0 0x801f00000 16
EINVAL|dma-to /dev/npu1ch0 0x1f00000 16
EINVAL|dma-from /dev/npu1ch1 0x801ffffff 2
EFAULT|--bad-record admin /dev/npu1_mgmt 104
EFAULT|--bad-buffer dma-to /dev/npu1ch0 0x801f00000 16
ok|dma-to /dev/npu1ch0 0x801f00000 16
ok|dma-from /dev/npu1ch1 0x801f00000 16
ENOTTY|admin /dev/null 104
EOF
    exec 5<>/dev/npu1_mgmt
    before=$(event_count)
    echo 1 >/sys/bus/pci/devices/0000:02:00.0/remove
    [ ! -e /dev/npu1_mgmt ] || fail "/dev/npu1_mgmt is still there once remove has returned" || return 1
    got=$(npusim_client --fd=5 admin /dev/npu1_mgmt 104)
    [ "$got" = ENODEV ] || fail "request on a removed card's descriptor: $got" || return 1
    echo 1 >/sys/bus/pci/devices/0000:00:02.0/rescan
    [ -e /dev/npu1_mgmt ] || fail "/dev/npu1_mgmt is not back once rescan has returned" || return 1
    got=$(npusim_client --fd=5 admin /dev/npu1_mgmt 104)
    [ "$got" = ENODEV ] || fail "request on the old descriptor after the rescan: $got" || return 1
    exec 5<&-
    got=$(npusim_client admin /dev/npu1_mgmt 104)
    [ "$got" = "ok 0 0 0" ] || fail "request on a new descriptor after the rescan: $got" || return 1
    # A removal and a rescan without a bus reset between them leave the
    # firmware running, as on the simulated host.
    ! events_since "$before" | grep -q '^fw npu1 ' || fail "the firmware rebooted: $(events_since "$before")" || return 1
    card_back 1 1.0.0
}

# A whole update: the card comes back running the new version.
s_whole() {
    local before
    image 2.0.0
    before=$(event_count)
    expect update_whole 0 -- velmora_fw_updater -d 0 -f fw.bin || return 1
    same_card_side update_whole "$before" || return 1
    events_since "$before" | grep -qx 'pci remove 0000:01:00.0 npu0' || fail "no removal" || return 1
    events_since "$before" | grep -qx 'fw npu0 boot 2.0.0' || fail "no boot of 2.0.0" || return 1
    card_back 0 2.0.0
}

# An appfw update: reset, migration, second reset; the card keeps it.
s_appfw() {
    local before
    image 2.1.0
    before=$(event_count)
    expect update_appfw 0 -- velmora_fw_updater -d 0 -f fw.bin -a 1 || return 1
    same_card_side update_appfw "$before" || return 1
    card_back 0 2.1.0 || return 1
    card 0 | grep -q ' trial-of=- ' || fail "not migrated: $(card 0)"
}

# A recovery install: no reset; the card keeps running what it ran.
s_recovery() {
    local before
    image 2.2.0
    before=$(event_count)
    expect update_recovery 0 -- velmora_fw_updater -d 0 -f fw.bin -c || return 1
    same_card_side update_recovery "$before" || return 1
    ! events_since "$before" | grep -q '^pci ' || fail "the card was removed" || return 1
    card 0 | grep -q ' recovery=2.2.0 ' || fail "recovery image: $(card 0)" || return 1
    card_back 0 2.1.0
}

# -r: removal, reset, rescan; the card is back as it was.
s_reset() {
    local before
    before=$(event_count)
    expect updater_reset 0 -- velmora_fw_updater -r -d 0 || return 1
    same_card_side updater_reset "$before" || return 1
    events_since "$before" | grep -qx 'pci probe 0000:01:00.0 npu0' || fail "no probe after the rescan" || return 1
    card_back 0 2.1.0
}

# An updater killed right after it set the reset bit: the card stays
# removed, and the next run completes the reset before its own update.
s_killed() {
    local sudo control set before rc=0
    # The kernel's port driver sets SERR# Enable: QEMU's root ports read
    # 0x0002 here, where the simulated host's bridges start at 0x0010.
    control=$(setpci -s 0000:00:01.0 BRIDGE_CONTROL)
    set=$(printf '%04x' $((0x$control | 0x40)))
    sudo=$(command -v sudo)
    mkdir -p "$WORK/bin"
    cat >"$WORK/bin/sudo" <<EOF
#!/bin/sh
$sudo "\$@"
rc=\$?
case "\$*" in *BRIDGE_CONTROL=0x$set)
    for p in /proc/[0-9]*; do
        [ "\$(cat \$p/comm 2>/dev/null)" = velmora_fw_upda ] && kill -KILL "\${p#/proc/}"
    done ;;
esac
exit \$rc
EOF
    chmod +x "$WORK/bin/sudo"
    PATH=$WORK/bin:$PATH velmora_fw_updater -r -d 0 >"$WORK/killed.out" 2>&1 || rc=$?
    note <"$WORK/killed.out" >>"$WORK/why"
    [ "$rc" = 137 ] || fail "the first run ended with $rc, not 137 (SIGKILL)" || return 1
    [ ! -e /dev/npu0 ] || fail "the card is still there after the removal" || return 1
    [ "$(cat /run/velmora_fw_updater/npu0.reset)" = "$(printf 'card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x%s\nboot %s' \
                                                      "$control" "$(cat /proc/sys/kernel/random/boot_id)")" ] ||
        fail "journal: $(cat /run/velmora_fw_updater/npu0.reset 2>&1)" || return 1
    [ "$(setpci -s 0000:00:01.0 BRIDGE_CONTROL)" = "$set" ] ||
        fail "Bridge Control left at $(setpci -s 0000:00:01.0 BRIDGE_CONTROL), not $set" || return 1
    image 3.0.0
    before=$(event_count)
    expect update_after_kill 0 -- velmora_fw_updater -d 0 -f fw.bin || return 1
    # The golden run was killed after the removal, this one after the reset
    # bit: completing the reset boots the firmware first (as reset_after_kill
    # shows on the simulated host), then the update goes as there.
    diff -u <({ echo 'fw npu0 boot V'; card_side <"$GOLDEN/update_after_kill.events"; }) \
            <(events_since "$before" | card_side) >>"$WORK/why" ||
        fail "update_after_kill: the card saw other requests than on the simulated host" || return 1
    [ "$(setpci -s 0000:00:01.0 BRIDGE_CONTROL)" = "$control" ] || fail "Bridge Control not restored" || return 1
    [ ! -e /run/velmora_fw_updater/npu0.reset ] || fail "journal left: $(cat /run/velmora_fw_updater/npu0.reset)" || return 1
    card_back 0 3.0.0
}

# A card that shares its bus with another: refused before anything changes.
s_shared() {
    local before control rc=0
    before=$(event_count)
    control=$(setpci -s 0000:00:03.0 BRIDGE_CONTROL)
    velmora_fw_updater -r -d 2 >"$WORK/shared.out" 2>&1 || rc=$?
    note <"$WORK/shared.out" >>"$WORK/why"
    [ "$rc" = 1 ] || fail "exit status $rc, not 1" || return 1
    ! events_since "$before" | grep -q '^pci ' || fail "the bus changed: $(events_since "$before" | grep '^pci ')" || return 1
    [ "$(setpci -s 0000:00:03.0 BRIDGE_CONTROL)" = "$control" ] || fail "Bridge Control changed" || return 1
    card_back 2 1.0.0 && card_back 3 1.0.0
}

# The log collector: the card's logs tell its history on this kernel.
s_logger() {
    expect logger_dated_names_npu0 0 -- velmora_fw_logger -d 0 --suffix "" || return 1
    local flash
    flash=$(ls velmora_fw_flash_log_npu0-*.log) || return 1
    for line in 'install: whole 2.0.0 started' 'boot: firmware 2.0.0' 'migration: appfw 2.1.0 migrated' \
                'install: recovery 2.2.0 done, active after reset' 'boot: firmware 3.0.0'; do
        grep -q "$line" "$flash" || fail "the flash log lacks '$line'" || return 1
    done
    grep -q 'cmd 104 FW_VERSION: status 1' velmora_fw_debug_log_npu0-*.log || fail "the debug log lacks the polls"
}

for s in "${scenarios[@]}"; do
    n=$((n + 1))
    : >"$WORK/why"
    start=$(date +%s.%N)
    if "s_$s" 2>>"$WORK/why"; then result="ok"; else result="not ok"; fi
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    echo "$result $n - $s (${took} s)"
    [ "$result" = ok ] || note <"$WORK/why"
done
