#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# One simulated host serving several programs at once: two updaters on two
# cards side by side, and a long-lived command whose sessions run on the
# host each at its own pace, as an sshd's would.
load common
export LC_ALL=C

# The event lines that concern card $1 of the default host.
events_of() {
    local n=$1
    events | grep -F -e "npu$n" -e "0000:0$((n + 1)):00.0" -e "0000:00:0$((n + 1)).0"
}

@test "two updaters on two cards of one host run side by side" {
    cd "$BATS_TEST_TMPDIR"
    printf 'card 0\ninstall-time 1s\ncard 1\ninstall-time 1s\n' >two.host
    "$NPUSIM" image --version 2.0.0 img
    # Each card alone first, for what its updater prints and logs.
    for n in 0 1; do
        "$NPUSIM" init --state "$STATE" --host two.host
        sim "$UPDATER" -d $n -f img >alone$n.out
        events_of $n >alone$n.events
    done
    "$NPUSIM" init --state "$STATE" --host two.host
    sim_sh '"$UPDATER" -d 0 -f img >both0.out & first=$!
            "$UPDATER" -d 1 -f img >both1.out & second=$!
            wait $first; echo $? >both0.status; wait $second; echo $? >both1.status'
    for n in 0 1; do
        [ "$(cat both$n.status)" = 0 ]
        diff -u alone$n.out both$n.out
        diff -u alone$n.events <(events_of $n)
    done
    run "$NPUSIM" show --state "$STATE"
    [[ "${lines[3]}" == "card 0 "*" present fw=2.0.0 "* ]]
    [[ "${lines[4]}" == "card 1 "*" present fw=2.0.0 "* ]]
}

@test "a long-lived command's sessions run on the host, a sleeping one stalling none" {
    init_host
    cd "$BATS_TEST_TMPDIR"
    mkfifo sessions done
    # The server: each line it reads starts a session of its own.
    "$NPUSIM" run --state "$STATE" --clock real -- bash -c \
        'while read -r line; do bash -c "$line" </dev/null & done <sessions' 3>&- &
    server=$!
    # What an sshd needs: its directory in /run, the users, a terminal for
    # a user who is not root.
    cat >session <<'SESSION'
"$CLIENT" admin /dev/npu0_mgmt 104
mkdir /run/sshd && echo made
getent passwd nobody | cut -d: -f1
setpriv --reuid=65534 --regid=65534 --clear-groups script -qec tty /dev/null
SESSION
    exec 5>sessions
    echo 'sleep 1000' >&5
    echo "bash $PWD/session >out 2>&1; echo >$PWD/done" >&5
    read -r <done
    exec 5>&-
    kill -TERM $server
    wait $server || true
    run tr -d '\r' <out  # the terminal ends its lines with CR LF
    [ "${lines[0]}" = "ok 0 0 0" ]
    [ "${lines[1]}" = made ]
    [ "${lines[2]}" = nobody ]
    [[ "${lines[3]}" =~ ^/dev/pts/[0-9]+$ ]]
    # The sleeping session was still there when the host stopped.
    [ "$(events | grep -c '^sleep 1000s$')" = 1 ]
}
