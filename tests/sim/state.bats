#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# The state directory: locked before it is read, consistent after a kill,
# untouched by a failed init, and a reboot of the host.
load common

img() { "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"; }
stage='"$CLIENT" dma-to /dev/npu0ch0 0x801f00000 0x100000 '

# Starts `npusim run` of script $1 in the background and returns once the
# script has run to its end; the run then waits until it is stopped. (The
# bound on the wait only keeps a broken script from hanging the suite.)
start_held() {
    mkfifo "$BATS_TEST_TMPDIR/reached" "$BATS_TEST_TMPDIR/never"
    "$NPUSIM" run --state "$STATE" -- bash -c "$1
        echo > $BATS_TEST_TMPDIR/reached; read < $BATS_TEST_TMPDIR/never" 3>&- &
    held=$!
    exec 4<>"$BATS_TEST_TMPDIR/reached"
    read -r -t 60 <&4 || { echo "the run did not get through: $1"; return 1; }
    exec 4<&-
}
stop_held() {
    kill -"$1" "$held"
    wait "$held" || true
    rm -f "$BATS_TEST_TMPDIR/reached" "$BATS_TEST_TMPDIR/never"
}

# Waits (bounded) until $1 processes wait for the state's lock, as the
# kernel shows in /proc/locks.
lock_waiters() {
    local ino
    ino=$(stat -c %i "$STATE/lock")
    for _ in $(seq 200); do
        [ "$(grep -c -- "-> FLOCK .*:$ino " /proc/locks)" -ge "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

card0() { "$NPUSIM" show --state "$STATE" | grep "^card 0 " | cut -d' ' -f7-11; }

@test "commands that wait for a run's lock work on what the run left" {
    img
    init_host
    start_held "$stage $BATS_TEST_TMPDIR/img >/dev/null; \"\$CLIENT\" admin /dev/npu0_mgmt 103 0x100000 >/dev/null"
    "$NPUSIM" run --state "$STATE" -- sh -c 'echo 1 > /sys/bus/pci/devices/0000:01:00.0/remove' 3>&- &
    other_run=$!
    "$NPUSIM" set --state "$STATE" 0 fault no-rescan 3>&- &
    other_set=$!
    lock_waiters 2
    stop_held TERM
    wait $other_run
    wait $other_set
    run "$NPUSIM" show --state "$STATE"
    [[ "${lines[3]}" == "card 0 "*" removed fw=1.0.0 staged=2.0.0 pending=- job=whole:2.0.0 "*" faults=no-rescan" ]]
}

@test "npusim killed at any moment leaves a state whose files agree" {
    img
    local steps=(
        "$stage $BATS_TEST_TMPDIR/img >/dev/null"
        '"$CLIENT" admin /dev/npu0_mgmt 103 0x100000 >/dev/null; sleep 1'
        'echo 1 > /sys/bus/pci/devices/0000:01:00.0/remove'
        'setpci -s 0000:00:01.0 BRIDGE_CONTROL=0x50'
        'sleep 3; setpci -s 0000:00:01.0 BRIDGE_CONTROL=0x10'
    )
    # After step K: card 0 as show has it, its bridge, the clock, the last event.
    local want=(
        "present fw=1.0.0 staged=2.0.0 pending=- job=-|0x0010 bus=up|0ns|ioctl npu0ch0 PDMA_TO_DEVICE src=host dst=0x801f00000 len=0x100000 => ok"
        "present fw=1.0.0 staged=2.0.0 pending=- job=whole:2.0.0|0x0010 bus=up|1s|sleep 1s"
        "removed fw=1.0.0 staged=2.0.0 pending=- job=whole:2.0.0|0x0010 bus=up|1s|pci remove 0000:01:00.0 npu0"
        "removed fw=1.0.0 staged=2.0.0 pending=- job=whole:2.0.0|0x0050 bus=in-reset|1s|pci sbr-assert 0000:00:01.0"
        "removed fw=2.0.0 staged=2.0.0 pending=- job=-|0x0010 bus=up|4s|fw npu0 boot 2.0.0"
    )
    for k in "${!steps[@]}"; do
        init_host
        local script=""
        for i in $(seq 0 "$k"); do script+="${steps[$i]}"$'\n'; done
        start_held "$script"
        stop_held KILL
        local show
        show=$("$NPUSIM" show --state "$STATE")
        local got
        got="$(card0)|$(grep '^bridge 0000:00:01.0' <<<"$show" | cut -d' ' -f3-4 | sed 's/bridge-control=//')"
        got+="|$(sed -n 's/^clock //p' <<<"$show")|$(events | tail -1)"
        [ "$got" = "${want[$k]}" ] || { echo "after step $k: $got"; return 1; }
        # The host outlived its kill: the next run starts on it.
        "$NPUSIM" run --state "$STATE" -- true
    done
}

@test "a failed init or set leaves the state as it was" {
    img
    init_host
    "$NPUSIM" set --state "$STATE" 0 fault no-rescan
    sim "$CLIENT" dma-to /dev/npu0ch0 0x801f00000 0x100000 "$BATS_TEST_TMPDIR/img" >/dev/null
    snapshot() { "$NPUSIM" show --state "$STATE"; events; md5sum <"$STATE/card0.mem"; ls "$STATE"; }
    local before
    before=$(snapshot)
    head -c 512 /dev/zero >"$BATS_TEST_TMPDIR/512"
    local d=$BATS_TEST_TMPDIR
    while IFS='|' read -r host cmd args message; do
        [ -z "$host" ] || printf "card 0\n$host\n" >"$d/h"
        # shellcheck disable=SC2086
        run "$NPUSIM" $cmd --state "$STATE" $args
        [ "$status" -eq 1 ] && [ "$output" = "npusim: $message" ] || { echo "$cmd $host: $status $output"; return 1; }
        [ "$(snapshot)" = "$before" ]
    done <<CASES
memory debug nothere|init|--host $d/h|cannot read $d/nothere: No such file or directory
fault melt|init|--host $d/h|$d/h: line 2: unknown fault 'melt'
memory debug /dev/zero|init|--host $d/h|/dev/zero is larger than the debug area (1048576 bytes)
memory staging $d/img\nmemory cursor $d/img|init|--host $d/h|$d/img is larger than the cursor area (65536 bytes)
|set|0 memory 0x1ffff00 $d/512|$d/512 is larger than card memory from 0x1ffff00 (256 bytes)
|set|0 fault melt|unknown fault 'melt'
CASES
}

@test "the host's /run lasts across runs; a reboot clears it and resets every card" {
    img
    init_host
    sim_sh "$stage $BATS_TEST_TMPDIR/img >/dev/null; \"\$CLIENT\" admin /dev/npu0_mgmt 103 0x100000 >/dev/null; sleep 3
            \"\$CLIENT\" admin /dev/npu0_mgmt 104 >/dev/null
            echo 1 > /sys/bus/pci/devices/0000:02:00.0/remove; setpci -s 0000:00:02.0 BRIDGE_CONTROL=0x50
            mkdir /run/velmora_fw_updater; echo journal > /run/velmora_fw_updater/npu1.reset; : > /run/lock/npu1.lock"
    run sim_sh 'cat /run/velmora_fw_updater/npu1.reset; stat -c "%a %n" /run/lock /run/lock/npu1.lock'
    [ "$output" = "journal
1777 /run/lock
644 /run/lock/npu1.lock" ]
    clear_events
    "$NPUSIM" reboot --state "$STATE"
    run events
    [ "$output" = "host reboot
fw npu0 boot 2.0.0
fw npu1 boot 1.0.0" ]
    run "$NPUSIM" show --state "$STATE"
    [[ "${lines[3]}" == "card 0 "*" present fw=2.0.0 staged=2.0.0 pending=- job=- "* ]]
    [[ "${lines[4]}" == "card 1 "*" present fw=1.0.0 "* ]]
    [ "${lines[6]}" = "bridge 0000:00:02.0 bridge-control=0x0010 bus=up cards=npu1" ]
    run sim_sh 'find /run; ls /dev/npu1'
    [ "$output" = "/run
/run/lock
/dev/npu1" ]
}

@test "the host's /var/lib/velmora-fw is the state's lib/: kept by a reboot, emptied by init; the machine's /var/lib as it was" {
    init_host
    local before
    before=$(ls -A /var/lib)
    run sim_sh 'stat -c "%U %a" /var/lib/velmora-fw; echo line >/var/lib/velmora-fw/history.jsonl; ls -A /var/lib'
    [ "${lines[0]}" = "root 755" ]
    # Every entry of the machine's /var/lib is there, and the host's own.
    [ "$(printf '%s\n' "${lines[@]:1}" | sort)" = "$(printf '%s\nvelmora-fw\n' "$before" | sort -u)" ]
    [ "$(cat "$STATE/lib/history.jsonl")" = line ]
    [ "$(ls -A /var/lib)" = "$before" ]
    run grep -qsx line /var/lib/velmora-fw/history.jsonl
    [ "$status" -ne 0 ]
    # The machine's entries are its own, not copies: what the host writes
    # there is the machine's (dpkg's status read through the bound entry).
    [ "$(sim_sh 'md5sum </var/lib/dpkg/status')" = "$(md5sum </var/lib/dpkg/status)" ]
    "$NPUSIM" reboot --state "$STATE"
    [ "$(sim_sh 'cat /var/lib/velmora-fw/history.jsonl')" = line ]
    init_host
    [ -z "$(sim_sh 'ls -A /var/lib/velmora-fw')" ]
}

@test "a state directory others could have planted or could swap is refused, and nothing behind it touched" {
    local d=$BATS_TEST_TMPDIR
    printf 'root-owned file\n' >"$d/victim"
    mkdir "$d/elsewhere"
    # Everything under the test's directory, with the victim's bytes: what
    # no refused command may change.
    snapshot() {
        find "$d" -path "$d/state/run" -prune -o -printf '%p %y %s %m %u\n' | sort
        md5sum "$d/victim"
    }
    # SETUP (run in the state directory) | --state | the line npusim prints
    while IFS='|' read -r setup dir message; do
        rm -rf "$STATE" "$d/link"
        init_host >/dev/null
        (cd "$STATE" && eval "$setup")
        local before
        before=$(snapshot)
        for cmd in "run --state $dir -- true" "show --state $dir" "events --state $dir" \
                   "set --state $dir 0 fault none" "reboot --state $dir" "init --state $dir"; do
            # shellcheck disable=SC2086
            run "$NPUSIM" $cmd
            [ "$status" -eq 125 ] && [ "$output" = "npusim: $message" ] ||
                { echo "$setup: npusim $cmd: $status $output"; return 1; }
            [ "$(snapshot)" = "$before" ] || { echo "$setup: npusim $cmd changed something"; return 1; }
        done
    done <<CASES
ln -s "$STATE" "$d/link"|$d/link|unsafe state directory: $d/link is a symbolic link
ln -s "$STATE" "$d/link"|$d/link/|unsafe state directory: $d/link is a symbolic link
chown 65534 .|$STATE|unsafe state directory: $STATE belongs to uid 65534, not to the caller (uid 0)
chmod 0770 .|$STATE|unsafe state directory: $STATE is writable by group or others (mode 0770)
chmod 1777 .|$STATE|unsafe state directory: $STATE is writable by group or others (mode 1777)
rm -rf "$STATE"; : >"$STATE"|$STATE|unsafe state directory: $STATE is not a directory
ln -sf "$d/victim" card0.mem|$STATE|unsafe state directory: $STATE/card0.mem is a symbolic link
ln -sf "$d/victim" host|$STATE|unsafe state directory: $STATE/host is a symbolic link
ln -sf "$d/victim" events|$STATE|unsafe state directory: $STATE/events is a symbolic link
ln -sf "$d/victim" lock|$STATE|unsafe state directory: $STATE/lock is a symbolic link
ln -s "$d/victim" host.tmp|$STATE|unsafe state directory: $STATE/host.tmp is a symbolic link
rm -rf run; ln -s "$d/elsewhere" run|$STATE|unsafe state directory: $STATE/run is a symbolic link
chown 65534 events|$STATE|unsafe state directory: $STATE/events belongs to uid 65534, not to the caller (uid 0)
chmod 0646 host|$STATE|unsafe state directory: $STATE/host is writable by group or others (mode 0646)
mkdir run; chmod 0775 run|$STATE|unsafe state directory: $STATE/run is writable by group or others (mode 0775)
rm card1.mem; mkfifo card1.mem|$STATE|unsafe state directory: $STATE/card1.mem is not a regular file
CASES
}

@test "a card memory file of another size is refused, not grown or read as zeros" {
    for size in 0 4096 33554433; do
        rm -rf "$STATE"
        init_host >/dev/null
        truncate -s "$size" "$STATE/card1.mem"
        for cmd in "run --state $STATE -- true" "show --state $STATE" "reboot --state $STATE"; do
            # shellcheck disable=SC2086
            run "$NPUSIM" $cmd
            [ "$status" -eq 125 ] &&
                [ "$output" = "npusim: $STATE/card1.mem is $size bytes, not the 33554432 of card memory" ] ||
                { echo "$size: npusim $cmd: $status $output"; return 1; }
            [ "$(stat -c %s "$STATE/card1.mem")" = "$size" ]
        done
    done
}

@test "a state directory npusim makes is the caller's alone, whatever the umask" {
    (umask 0 && init_host)
    run stat -c '%a %U' "$STATE" "$STATE/host" "$STATE/events" "$STATE/card0.mem"
    [ "$output" = "700 root
644 root
644 root
644 root" ]
    (umask 0 && sim true)
    run sim_sh 'stat -c %a /run /run/lock'
    [ "$output" = "755
1777" ]
    # A directory made by a caller that keeps its files safe is used as it is.
    rm -rf "$STATE"
    mkdir -m 0755 "$STATE"
    sim true
    [ "$(stat -c %a "$STATE")" = 755 ]
}
