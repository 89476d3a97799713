#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Ansible role against three simulated hosts (2, 3 and 4 cards), each a
# machine of its own (root file system, package database, host name) reached
# over SSH on the loopback: settings refused before any host is touched, a
# rollout in two batches to hosts that differ (tools absent, an older
# package, a held dpkg lock) with the cards of each host updated at once up
# to a limit, its idempotent rerun, check mode, a failing card that stops the
# rollout, the resumed rollout meeting a busy card, logs taken before an
# update whose cards then do not report the target version, a host with a
# card's reset left unfinished, a host cut off in the middle of its update,
# a host whose connection hangs then, updaters that outlast the update's
# timeout, and the order in which a host's cards are started. This machine's own
# package database is left as it was.
#
# Usage: tests/fleet/rollout_test.sh [BUILD_DIR]   (as root; default build/)
#   FLEET_PACKAGE=FILE   the tools package to roll out, instead of building it
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$top/build}" && pwd)
. "$top/tests/fleet/harness.bash"
# Ansible wants a UTF-8 locale; the role pins the tools' own.
export LC_ALL=C.UTF-8

for tool in ansible-playbook ansible-lint /usr/sbin/sshd ssh-keygen dpkg-deb debootstrap unshare; do
    command -v "$tool" >/dev/null || { echo "fleet: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

trap fleet_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fleet_setup || exit 1
DEB=$(make_package "$FLEET/pkg") || exit 1
DEB_VERSION=$(dpkg-deb -f "$DEB" Version)
cp "$(make_plain_package "$FLEET/old" 0.9.0)" "$FLEET/share/old.deb"
for v in 2.0.0 3.0.0 4.0.0 5.0.0 6.0.0; do
    "$NPUSIM" image --version "$v" "$FLEET/fw-$v.bin"
done
host_add h1 2
host_add h2 3
host_add h3 4
write_inventory
declare -A CARDS=([h1]=2 [h2]=3 [h3]=4)
# h1 has no tools, h2 an older package, h3 none and its dpkg lock held (below).
host_exec h2 dpkg -i /srv/fleet/old.deb >/dev/null || exit 1
MACHINE_PACKAGES=$(machine_packages)

passed=0
failed=0
problems=0
# fail TEXT: one failed check of the current scenario.
fail() { echo "  $*"; problems=$((problems + 1)); }
scenario() {
    local name=$1
    shift
    problems=0
    local start=$SECONDS
    "$@"
    if [ $problems -eq 0 ]; then
        echo "ok - $name ($((SECONDS - start)) s)"
        passed=$((passed + 1))
    else
        echo "not ok - $name (output: $LOG)"
        sed 's/^/    | /' "$LOG" | tail -n 40
        failed=$((failed + 1))
        return 1
    fi
}

# rollout_args VERSION: the playbook's arguments for a rollout to VERSION.
rollout_args() {
    local version=$1
    echo "-e velmora_fw_image=$FLEET/fw-$version.bin"
    echo "-e velmora_fw_image_sha256=$(sha256sum <"$FLEET/fw-$version.bin" | cut -d' ' -f1)"
    echo "-e velmora_fw_version=$version -e velmora_fw_package_deb=$DEB -e velmora_fw_fetch_dir=$REPORTS"
}

# rollout SCENARIO VERSION ARGS...: runs the playbook towards VERSION with
# the hosts up (after calling BEFORE_ROLLOUT, if set); sets LOG, RC and
# REPORTS. The hosts are stopped afterwards (after calling AFTER_ROLLOUT, if
# set), with the test's machine checked untouched.
rollout() {
    local scenario=$1 version=$2 name
    shift 2
    LOG=$FLEET/$scenario.log
    REPORTS=$FLEET/reports/$scenario
    for name in "${FLEET_HOSTS[@]}"; do "$NPUSIM" events --state "$FLEET/$name/state" --clear; done
    hosts_start || { fail "hosts did not start"; return 1; }
    [ -z "${BEFORE_ROLLOUT:-}" ] || "$BEFORE_ROLLOUT"
    RC=0
    # shellcheck disable=SC2046 # rollout_args' words are meant to split
    playbook "$LOG" $(rollout_args "$version") "$@" || RC=$?
    [ -z "${AFTER_ROLLOUT:-}" ] || "$AFTER_ROLLOUT"
    hosts_stop
    machine_untouched
}

machine_untouched() {
    [ "$(machine_packages)" = "$MACHINE_PACKAGES" ] ||
        fail "this machine's package database changed: $(diff <(echo "$MACHINE_PACKAGES") <(machine_packages) | grep '^[<>]' | head -n 3)"
}

# host_snapshot NAME: everything the role could change on the host: its
# files (names, sizes, contents), package database and cards.
host_snapshot() {
    (cd "$FLEET/$1/upper" && find . -printf '%p %y %s %m\n' | sort && find . -type f -print0 | sort -z | xargs -0r sha256sum)
    host_package "$1"
    "$NPUSIM" show --state "$FLEET/$1/state" | grep -E '^(card|bridge) '
}

# expect_cards HOST VERSION [DEVNUM=VERSION...]: every card of HOST runs
# VERSION, except those named.
expect_cards() {
    local host=$1 version=$2 i want
    shift 2
    declare -A except=()
    local pair
    for pair in "$@"; do except[${pair%%=*}]=${pair#*=}; done
    for ((i = 0; i < CARDS[$host]; i++)); do
        want=${except[$i]:-$version}
        [ "$(card_fw "$host" "$i")" = "$want" ] || fail "$host card $i runs $(card_fw "$host" "$i"), expected $want"
    done
}

# recap HOST: the host's line of the play recap ("" if it did not play).
recap() { grep -E "^$1 +:" "$LOG" | tail -n 1; }
expect_recap() {
    local host=$1 field
    shift
    for field in "$@"; do
        [[ " $(recap "$host") " == *" $field "* ]] || fail "$host recap '$(recap "$host")' lacks $field"
    done
}

# summary_rows HOST RESULT: how many cards of HOST the summary shows with
# that result.
summary_rows() {
    awk -v r="$2" 'NR > 1 { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); if ($0 == r) n++ } END { print n + 0 }' \
        "$REPORTS/$1/summary.txt" 2>/dev/null
}
expect_summary() {
    local host=$1 result=$2 count=$3
    [ "$(summary_rows "$host" "$result")" = "$count" ] ||
        fail "$host summary shows $(summary_rows "$host" "$result") cards '$result', expected $count"
}

events_of() { "$NPUSIM" events --state "$FLEET/$1/state"; }

# ssh_to NAME CMD: CMD in a session on the running host.
ssh_to() {
    ssh -i "$FLEET/id" -p "${FLEET_PORT[$1]}" -o BatchMode=yes -o IdentitiesOnly=yes \
        -o UserKnownHostsFile="$FLEET/known_hosts" root@127.0.0.1 "$2"
}

# hold_dpkg_lock: a program on h3 holds its dpkg locks, as apt and dpkg take
# them, for 30 seconds from now; the others' are free. The SSH session stays
# until the program, in a session of its own, holds them.
hold_dpkg_lock() {
    ssh_to h3 'setsid -f python3 -c "
import fcntl, time
locks = [open(\"/var/lib/dpkg/\" + n, \"a\") for n in (\"lock-frontend\", \"lock\")]
for f in locks:
    fcntl.lockf(f, fcntl.LOCK_EX)
open(\"/var/tmp/dpkg-lock.held\", \"w\").close()
time.sleep(30)
open(\"/var/tmp/dpkg-lock.released\", \"w\").close()
" </dev/null >/dev/null 2>&1
        tries=0
        until [ -e /var/tmp/dpkg-lock.held ] || [ $((tries += 1)) -gt 100 ]; do sleep 0.1; done' ||
        fail "no session on h3 to hold its dpkg lock"
    [ -e "$(host_file h3 /var/tmp/dpkg-lock.held)" ] || fail "h3's dpkg lock could not be held"
}

# Each case is refused on the controller before any host is touched: no
# session is opened, and every host stays exactly as it was.
refused_settings() {
    local name case args message
    declare -A before=()
    # A host's first start lays its own files out (host name, mount points).
    hosts_start && hosts_stop
    for name in "${FLEET_HOSTS[@]}"; do before[$name]=$(host_snapshot "$name"); done
    head -c 1000 "$FLEET/fw-3.0.0.bin" >"$FLEET/short.bin"
    local cases=(
        "-e velmora_fw_image_sha256=$(sha256sum <"$FLEET/fw-2.0.0.bin" | cut -d' ' -f1)|must be a regular file of 1048576 bytes with SHA-256"
        "-e velmora_fw_image=$FLEET/short.bin -e velmora_fw_image_sha256=$(sha256sum <"$FLEET/short.bin" | cut -d' ' -f1)|must be a regular file of 1048576 bytes"
        "-e velmora_fw_package_deb=$FLEET/pkg/none.deb|none.deb on the controller must be a readable package of velmora-fw-tools"
        "-e velmora_fw_parallel=0|velmora_fw_parallel"
    )
    for case in "${cases[@]}"; do
        args=${case%%|*} message=${case#*|}
        # shellcheck disable=SC2086 # the case's arguments are meant to split
        rollout refused 3.0.0 $args
        [ "$RC" != 0 ] || fail "$args: ansible-playbook succeeded"
        grep -q -- "$message" "$LOG" || fail "$args: no message '$message'"
        for name in "${FLEET_HOSTS[@]}"; do
            ! grep -q 'Accepted publickey' "$FLEET/$name/sshd.log" || fail "$args: a session was opened on $name"
            # The host's own sleeps are logged too; look for the cards'.
            ! events_of "$name" | grep -Eq '^(ioctl|open-excl /dev/npu|pci|fw) ' || fail "$args: $name's cards were touched"
        done
    done
    for name in "${FLEET_HOSTS[@]}"; do
        [ "$(host_snapshot "$name")" = "${before[$name]}" ] ||
            fail "$name changed: $(diff <(echo "${before[$name]}") <(host_snapshot "$name") | head -n 5)"
    done
}

# At most three cards of a host at once: h3's fourth card waits its turn.
full_rollout() {
    local name most
    declare -A at_once=([h1]=2 [h2]=3 [h3]=3)
    for name in "${FLEET_HOSTS[@]}"; do echo "${at_once[$name]}" >"$FLEET/share/barrier/$name/expect"; done
    BEFORE_ROLLOUT=hold_dpkg_lock rollout full 2.0.0 -e '{"velmora_fw_serial": [1, 2]}' -e velmora_fw_parallel=3
    for name in "${FLEET_HOSTS[@]}"; do rm -f "$FLEET/share/barrier/$name/expect"; done
    [ "$RC" = 0 ] || fail "ansible-playbook exited $RC"
    [ "$(grep -c '^PLAY \[' "$LOG")" = 2 ] || fail "not two batches"
    local released=$(host_file h3 /var/tmp/dpkg-lock.released)
    [ -e "$released" ] || fail "h3's dpkg lock was let go before its 30 seconds or the rollout took less"
    [ "$(stat -c %.9Y "$(host_file h3 /var/lib/dpkg/status)" | tr -d .)" -gt "$(stat -c %.9Y "$released" | tr -d .)" ] ||
        fail "h3's package was installed before its dpkg lock was released"
    for name in "${FLEET_HOSTS[@]}"; do
        [ "$(host_package "$name")" = "ii $DEB_VERSION" ] ||
            fail "$name: velmora-fw-tools is '$(host_package "$name")', expected 'ii $DEB_VERSION'"
        expect_cards "$name" 2.0.0
        expect_recap "$name" failed=0
        expect_summary "$name" updated "${CARDS[$name]}"
        [ ! -e "$FLEET/share/barrier/$name/missed" ] || fail "the cards of $name were not updated at once"
        most=$(cat "$FLEET/share/barrier/$name"/running.* | sort -n | tail -n 1)
        [ "$most" = "${at_once[$name]}" ] || fail "$most updaters ran at once on $name, expected ${at_once[$name]}"
        [ "$(ls "$FLEET/share/barrier/$name" | grep -c '^arrived\.')" = "${CARDS[$name]}" ] ||
            fail "not every card of $name was reset"
        grep -q "velmora_fw_updater: (I) Rescan NPU Device" "$(host_file "$name" /var/lib/velmora-fw/runs)"/*/updater-npu0.out ||
            fail "$name: updater output not kept"
        cmp -s "$(host_file "$name" /var/lib/velmora-fw/fw-2.0.0.bin)" "$FLEET/fw-2.0.0.bin" ||
            fail "$name: the image is not kept in the work folder"
        [ -z "$(find "$(host_file "$name" /root/.ansible/tmp)" -mindepth 1 -maxdepth 1 2>/dev/null)" ] ||
            fail "$name: temporary files left"
        # Each card's JSON result, as its updater gave it, in the summary.
        python3 - "$REPORTS/$name/summary.json" "${CARDS[$name]}" <<'PY' || fail "$name: the summary lacks the updaters' JSON results"
import json, sys
rows = json.load(open(sys.argv[1]))
assert len(rows) == int(sys.argv[2])
for row in rows:
    run = row['run']
    assert run['operation'] == 'update' and run['device'] == row['devnum'], run
    assert run['exit_status'] == 0 and run['error'] is None, run
    assert run['firmware_before'] == '1.0.0' and run['firmware_after'] == '2.0.0', run
    assert [s['name'] for s in run['stages']][-1] == 'reset', run
PY
    done
}

rerun() {
    local name
    rollout rerun 2.0.0 -e velmora_fw_serial=3
    [ "$RC" = 0 ] || fail "ansible-playbook exited $RC"
    for name in "${FLEET_HOSTS[@]}"; do
        expect_recap "$name" changed=0 failed=0
        expect_summary "$name" current "${CARDS[$name]}"
        ! events_of "$name" | grep -q 'FW_UPDATE' || fail "$name: an update command was sent"
    done
}

check_mode() {
    local name
    rollout check 3.0.0 --check -e velmora_fw_serial=3
    [ "$RC" = 0 ] || fail "ansible-playbook exited $RC"
    for name in "${FLEET_HOSTS[@]}"; do
        expect_cards "$name" 2.0.0
        expect_recap "$name" failed=0
        expect_summary "$name" "would update" "${CARDS[$name]}"
        # The dry runs did send the image, and nothing that changes a card.
        events_of "$name" | grep -q 'PDMA_TO_DEVICE' || fail "$name: no dry run"
        ! events_of "$name" | grep -Eq 'FW_UPDATE|pci (remove|write)|install-start' ||
            fail "$name: a dry run changed a card"
        [ ! -e "$(host_file "$name" /var/lib/velmora-fw/fw-3.0.0.bin)" ] || fail "$name: check mode copied the image"
        [ -z "$(find "$(host_file "$name" /tmp)" "$(host_file "$name" /root/.ansible/tmp)" -mindepth 1 -maxdepth 1 2>/dev/null)" ] ||
            fail "$name: temporary files left"
    done
}

failing_card() {
    "$NPUSIM" set --state "$FLEET/h2/state" 1 'fault mgmt-fail FW_UPDATE_WHOLE' >/dev/null
    rollout failing 3.0.0 -e velmora_fw_serial=1
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    expect_cards h1 3.0.0
    expect_cards h2 3.0.0 1=2.0.0
    expect_cards h3 2.0.0
    expect_recap h1 failed=0
    expect_recap h2 failed=1
    [ -z "$(recap h3)" ] || fail "h3 played: $(recap h3)"
    [ -z "$(events_of h3)" ] || fail "h3 was touched"
    expect_summary h2 updated 2
    expect_summary h2 "failed: exit status 255" 1
    grep -q '(E)' "$REPORTS/h2/updater-npu1.out" || fail "h2: the failed updater's output was not fetched"
    local kind
    for kind in debug flash; do
        compgen -G "$REPORTS/h2/failure/velmora_fw_${kind}_log_npu1-*.log" >/dev/null ||
            fail "h2: card 1's $kind log was not fetched"
    done
    [ ! -e "$REPORTS/h2/failure/velmora_fw_debug_log_npu0-"* ] || fail "h2: logs of a card that did not fail"
}

resumed_with_busy_card() {
    "$NPUSIM" set --state "$FLEET/h2/state" 1 'fault none' >/dev/null
    "$NPUSIM" set --state "$FLEET/h3/state" 2 'fault busy npu2' >/dev/null
    rollout resumed 3.0.0 -e velmora_fw_serial=1
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    expect_recap h1 changed=0 failed=0
    expect_recap h2 failed=0
    expect_recap h3 failed=1
    expect_cards h1 3.0.0
    expect_cards h2 3.0.0
    expect_cards h3 3.0.0 2=2.0.0
    expect_summary h2 current 2
    expect_summary h2 updated 1
    expect_summary h3 "failed: exit status 1" 1
    grep -A3 '^fatal: \[h3\]' "$LOG" | grep -q 'card 2: .*device is busy\.\.\. please turn off the running task first' ||
        fail "h3 did not fail with the busy message"
    ! events_of h3 | grep -q 'install-start npu2\|fw npu2 install' || fail "the busy card was updated"
}

lint() {
    LOG=$FLEET/lint.log
    (cd "$top/contrib/ansible" &&
        ANSIBLE_HOME=$FLEET/ansible XDG_CACHE_HOME=$FLEET/cache \
            ansible-lint --offline --nocolor -p --profile production rollout.yml roles/velmora_fw) >"$LOG" 2>&1 ||
        fail "ansible-lint found faults"
}

wrong_version() {
    rollout wrong 4.0.0 --limit h1 -e velmora_fw_version=4.0.1 -e velmora_fw_logs_before=true
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    expect_cards h1 4.0.0
    expect_recap h1 failed=1
    expect_summary h1 "failed: not at 4.0.1" 2
    grep -A3 '^fatal: \[h1\]' "$LOG" | grep -q 'card 0: reports 4.0.0 after the update, not 4.0.1' ||
        fail "h1 did not fail with the version found"
    local kind card when
    for when in before failure; do
        for card in 0 1; do
            for kind in debug flash; do
                compgen -G "$REPORTS/h1/$when/velmora_fw_${kind}_log_npu$card-*.log" >/dev/null ||
                    fail "h1: card $card's $kind log $when was not fetched"
            done
        done
    done
    # The logs taken before the update show the firmware it replaced.
    grep -q 'boot: firmware 3.0.0' "$REPORTS"/h1/before/velmora_fw_debug_log_npu0-*.log ||
        fail "h1: the log before does not show the old firmware"
    grep -q 'install: whole 4.0.0 done' "$REPORTS"/h1/failure/velmora_fw_debug_log_npu0-*.log ||
        fail "h1: the log after does not show the install"
    grep -q 'Rescan NPU Device' "$REPORTS/h1/updater-npu0.out" || fail "h1: updater output not fetched"
}

scenario "the role and playbook pass ansible-lint's production profile" lint
# updaters_done HOST VERSION: waits until the updaters left running on HOST
# are done with its cards 0 and 1: each runs VERSION, is back on the bus
# and has no reset journal left.
updaters_done() {
    local tries=0
    until [ "$(card_fw "$1" 0)$(card_fw "$1" 1)" = "$2$2" ] &&
          [ -n "$(events_of "$1" | grep '^pci rescan .* found=npu0$')" ] &&
          [ -n "$(events_of "$1" | grep '^pci rescan .* found=npu1$')" ] &&
          [ -z "$(find "$FLEET/$1/state/run" -name 'npu*.reset')" ]; do
        [ $((tries += 1)) -le 900 ] || { fail "$1's updaters did not finish its cards"; return 1; }
        sleep 0.2
    done
}

unfinished_reset() {
    mkdir -p "$FLEET/h1/state/run/velmora_fw_updater"
    printf '0000:02:00.0 0000:00:02.0 0x0010\n' >"$FLEET/h1/state/run/velmora_fw_updater/npu1.reset"
    rollout unfinished 4.0.0 --limit h1
    rm -r "$FLEET/h1/state/run/velmora_fw_updater"
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    expect_recap h1 failed=1
    grep -A3 '^fatal: \[h1\]' "$LOG" | grep -q "reset was left unfinished (/run/velmora_fw_updater/npu1.reset)" ||
        fail "h1 did not fail on the journal"
    # Sessions' own sleeps and exclusive opens are logged too; look for the cards'.
    ! events_of h1 | grep -Eq '^(ioctl|open-excl /dev/npu|pci|fw) ' || fail "h1's cards were touched"
}

# h1_slow_installs: each of h1's cards installs for 20 s, long enough to be
# still installing when h1 is reported lost, within the updater's own bound
# on an install. Set while the hosts are stopped (a running host holds its
# state), cleared by the caller once they are stopped again.
h1_slow_installs() {
    local card
    for card in 0 1; do "$NPUSIM" set --state "$FLEET/h1/state" "$card" 'install-time 20s' >/dev/null; done
}

# h1_lost_during_install HOW VERSION ARGS...: a rollout towards VERSION
# (with ARGS) in which h1 is lost by `HOW h1` once both its cards install
# (h1_slow_installs): h1 must be reported unreachable while they still
# install, not at the update's timeout, and its updaters must then finish
# the cards. Sets RC.
h1_lost_during_install() {
    local how=$1 version=$2 pid tries=0
    shift 2
    # shellcheck disable=SC2046 # rollout_args' words are meant to split
    playbook "$LOG" $(rollout_args "$version") "$@" &
    pid=$!
    until [ "$(events_of h1 | grep -c 'install-start')" = 2 ]; do
        [ $((tries += 1)) -le 1200 ] && kill -0 $pid 2>/dev/null || { fail "h1's cards were not started"; break; }
        sleep 0.1
    done
    "$how" h1
    RC=0
    wait $pid || RC=$?
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    "$NPUSIM" show --state "$FLEET/h1/state" | grep -q "job=whole:$version" ||
        fail "h1 was reported only after its cards' install"
    expect_recap h1 failed=1
    grep -A3 '^fatal: \[h1\]' "$LOG" | grep -q 'the host became unreachable while its cards were being updated' ||
        fail "h1 was not reported unreachable"
    expect_summary h1 "unknown: host lost during the update" 2
    updaters_done h1 "$version"
}

# h1 loses its network while its cards install: it is reported unreachable
# while its updaters still run, they finish the cards, and the rerun goes on
# with the hosts the rollout had not reached.
lost_connection() {
    local name card
    "$NPUSIM" set --state "$FLEET/h3/state" 2 'fault none' >/dev/null
    h1_slow_installs
    LOG=$FLEET/lost.log
    REPORTS=$FLEET/reports/lost
    for name in "${FLEET_HOSTS[@]}"; do "$NPUSIM" events --state "$FLEET/$name/state" --clear; done
    hosts_start || { fail "hosts did not start"; return 1; }
    h1_lost_during_install host_cut 5.0.0 -e velmora_fw_serial=1 -e velmora_fw_update_timeout=300
    [ -z "$(recap h2)$(recap h3)" ] || fail "the rollout went on past h1"
    host_reconnect h1 || fail "h1's sshd did not restart"
    LOG=$FLEET/lost-rerun.log
    # shellcheck disable=SC2046 # rollout_args' words are meant to split
    RC=0; playbook "$LOG" $(rollout_args 5.0.0) -e velmora_fw_serial=1 || RC=$?
    hosts_stop
    machine_untouched
    for card in 0 1; do "$NPUSIM" set --state "$FLEET/h1/state" "$card" 'fault none' >/dev/null; done
    [ "$RC" = 0 ] || fail "the rerun exited $RC"
    expect_summary h1 current 2
    expect_summary h2 updated 3
    expect_summary h3 updated 4
    expect_cards h1 5.0.0
    expect_cards h2 5.0.0
    expect_cards h3 5.0.0
}

# h1's network hangs while its cards install: no answer, no refusal. SSH's
# keepalives give up on it (shortened here to 2 s x 3) and it is reported
# unreachable while its updaters go on; thawed, it is reached again.
hung_connection() {
    local args card
    h1_slow_installs
    LOG=$FLEET/hung.log
    REPORTS=$FLEET/reports/hung
    "$NPUSIM" events --state "$FLEET/h1/state" --clear
    hosts_start || { fail "hosts did not start"; return 1; }
    args=$(sed -n 's/^ssh_args = //p' "$FLEET/ansible.cfg" | sed 's/ServerAliveInterval=15/ServerAliveInterval=2/')
    h1_lost_during_install host_freeze 6.0.0 --limit h1 -e "{\"ansible_ssh_args\": \"$args\"}"
    host_thaw h1
    LOG=$FLEET/hung-rerun.log
    # shellcheck disable=SC2046 # rollout_args' words are meant to split
    RC=0; playbook "$LOG" $(rollout_args 6.0.0) --limit h1 || RC=$?
    hosts_stop
    for card in 0 1; do "$NPUSIM" set --state "$FLEET/h1/state" "$card" 'fault none' >/dev/null; done
    [ "$RC" = 0 ] || fail "the rerun exited $RC"
    expect_summary h1 current 2
}

# The updaters outlast velmora_fw_update_timeout: the host fails, naming
# the cards still being updated, and they finish all the same.
update_timeout() {
    local card
    for card in 0 1; do "$NPUSIM" set --state "$FLEET/h1/state" "$card" 'install-time 15s' >/dev/null; done
    AFTER_ROLLOUT=h1_done_at_5 rollout timeout 5.0.0 --limit h1 -e velmora_fw_update_timeout=3
    for card in 0 1; do "$NPUSIM" set --state "$FLEET/h1/state" "$card" 'fault none' >/dev/null; done
    [ "$RC" != 0 ] || fail "ansible-playbook succeeded"
    expect_recap h1 failed=1
    grep -A3 '^fatal: \[h1\]' "$LOG" | grep -q 'still running after 3 s: card 0, 1; their updaters go on and finish them' ||
        fail "h1 did not fail on the timeout"
    expect_summary h1 "unknown: still being updated at the timeout" 2
    expect_cards h1 5.0.0
}
h1_done_at_5() { updaters_done h1 5.0.0; }

# Two cards at once, the next started as soon as one is done: card 2 starts
# while card 0's long install still runs, and not before card 1 is done.
scheduling() {
    "$NPUSIM" set --state "$FLEET/h2/state" 0 'install-time 12s' >/dev/null
    rollout sched 6.0.0 --limit h2 -e velmora_fw_parallel=2
    "$NPUSIM" set --state "$FLEET/h2/state" 0 'fault none' >/dev/null
    [ "$RC" = 0 ] || fail "ansible-playbook exited $RC"
    expect_cards h2 6.0.0
    local at
    at() { events_of h2 | grep -n -m1 "^fw $1 $2 " | cut -d: -f1; }
    [ -n "$(at npu2 install-start)" ] && [ -n "$(at npu0 install-done)" ] || { fail "h2's installs not logged"; return; }
    [ "$(at npu2 install-start)" -lt "$(at npu0 install-done)" ] || fail "card 2 waited for card 0"
    [ "$(at npu2 install-start)" -gt "$(at npu1 install-done)" ] || fail "card 2 started before a card was done"
}

# Each scenario from here on starts from the cards the one before left.
scenario "wrong settings are refused before any host is touched" refused_settings &&
scenario "a rollout in two batches updates every card, the cards of a host at once" full_rollout &&
scenario "the rerun changes nothing" rerun &&
scenario "check mode runs dry runs and changes no card" check_mode &&
scenario "a failing card stops the rollout at its host and its logs come back" failing_card &&
scenario "the resumed rollout goes on, and a busy card fails its host" resumed_with_busy_card &&
scenario "logs before the update, and a card not at the target version fails its host" wrong_version &&
scenario "a reset left unfinished on a host fails it before any card is touched" unfinished_reset &&
scenario "a host cut off during its update is reported at once, its cards finish, and a rerun goes on" lost_connection &&
scenario "a host whose connection hangs during its update is reported once SSH gives up on it" hung_connection &&
scenario "updaters outlasting the timeout fail their host and still finish their cards" update_timeout &&
scenario "the next card of a host starts as soon as one is done" scheduling

echo "fleet: $passed passed, $failed failed"
[ $failed -eq 0 ]
