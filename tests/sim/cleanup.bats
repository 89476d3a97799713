#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# Nothing of a simulated host outlives its run: no mount, no process.
load common

mounts() { grep -c . /proc/self/mountinfo; }

# Waits (bounded) until none of the processes $@ exists.
gone() {
    for _ in $(seq 100); do
        local alive=0
        for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && return 0
        sleep 0.1
    done
    return 1
}

started() {
    for _ in $(seq 100); do
        pgrep -f "$1" >/dev/null && return 0
        sleep 0.1
    done
    return 1
}

@test "a run leaves no mount and no background process behind" {
    init_host busy.host
    before=$(mounts)
    "$NPUSIM" run --state "$STATE" --clock real -- bash -c '(sleep 1001 &) ; exit 0'
    [ "$(mounts)" -eq "$before" ]
    ! grep -q npusim /proc/self/mountinfo
    ! pgrep -f "sleep 1001"
}

@test "killing npusim takes its whole simulated host with it" {
    init_host busy.host
    before=$(mounts)
    "$NPUSIM" run --state "$STATE" --clock real -- sleep 1002 &
    npusim=$!
    started "^sleep 1002"
    init=$(pgrep -P $npusim)
    inside=$(pgrep -P "$init")  # the command and the busy node's holder
    [ "$(echo "$inside" | wc -l)" -eq 2 ]
    kill -KILL $npusim
    gone $npusim $init $inside
    [ "$(mounts)" -eq "$before" ]
}

@test "a command killed by SIGKILL ends the run with 137" {
    init_host
    "$NPUSIM" run --state "$STATE" --clock real -- sleep 1003 &
    npusim=$!
    started "^sleep 1003"
    pkill -KILL -f "^sleep 1003"
    status=0
    wait $npusim || status=$?
    [ "$status" -eq 137 ]
    run "$NPUSIM" run --state "$STATE" -- true
    [ "$status" -eq 0 ]
}
