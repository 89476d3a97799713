#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Ansible role against three simulated hosts (2, 3 and 4 cards) reached
# over SSH on the loopback: a rollout in two batches with the cards of each
# host updated at once up to a limit, its idempotent rerun, check mode, a
# failing card that stops the rollout, the resumed rollout meeting a busy
# card, logs taken before an update whose cards then do not report the
# target version, and a host with a card's reset left unfinished.
#
# Usage: tests/fleet/rollout_test.sh [BUILD_DIR]   (as root; default build/)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$top/build}" && pwd)
. "$top/tests/fleet/harness.bash"
# Ansible wants a UTF-8 locale; the role pins the tools' own.
export LC_ALL=C.UTF-8

fleet_lock || exit 1
for tool in ansible-playbook ansible-lint /usr/sbin/sshd ssh-keygen dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "fleet: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if ! package_absent; then
    echo "fleet: velmora-fw-tools is installed on this machine; the test installs and removes it itself:" \
         "remove it first (dpkg --purge velmora-fw-tools)" >&2
    exit 1
fi

trap fleet_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fleet_setup
DEB=$(make_package "$FLEET/pkg") || exit 1
for v in 2.0.0 3.0.0 4.0.0; do
    "$NPUSIM" image --version "$v" "$FLEET/fw-$v.bin"
done
host_add h1 2
host_add h2 3
host_add h3 4
write_inventory
declare -A CARDS=([h1]=2 [h2]=3 [h3]=4)
# From here on, the package on this machine is the role's doing.
FLEET_INSTALLED=1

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

# rollout SCENARIO VERSION ARGS...: runs the playbook towards VERSION with
# the hosts up; sets LOG, RC and REPORTS. The hosts are stopped afterwards so
# that `npusim show` sees their saved state.
rollout() {
    local scenario=$1 version=$2 name
    shift 2
    LOG=$FLEET/$scenario.log
    REPORTS=$FLEET/reports/$scenario
    for name in "${FLEET_HOSTS[@]}"; do "$NPUSIM" events --state "$FLEET/$name/state" --clear; done
    hosts_start || { fail "hosts did not start"; return 1; }
    RC=0
    playbook "$LOG" \
        -e "velmora_fw_image=$FLEET/fw-$version.bin" \
        -e "velmora_fw_image_sha256=$(sha256sum <"$FLEET/fw-$version.bin" | cut -d' ' -f1)" \
        -e "velmora_fw_version=$version" \
        -e "velmora_fw_package_deb=$DEB" \
        -e "velmora_fw_fetch_dir=$REPORTS" \
        "$@" || RC=$?
    hosts_stop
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

# At most three cards of a host at once: h3's fourth card waits its turn.
full_rollout() {
    local name most
    declare -A at_once=([h1]=2 [h2]=3 [h3]=3)
    for name in "${FLEET_HOSTS[@]}"; do echo "${at_once[$name]}" >"$FLEET/barrier/$name/expect"; done
    rollout full 2.0.0 -e '{"velmora_fw_serial": [1, 2]}' -e velmora_fw_parallel=3
    for name in "${FLEET_HOSTS[@]}"; do rm -f "$FLEET/barrier/$name/expect"; done
    [ "$RC" = 0 ] || fail "ansible-playbook exited $RC"
    [ "$(grep -c '^PLAY \[' "$LOG")" = 2 ] || fail "not two batches"
    package_absent && fail "the role did not install the package"
    for name in "${FLEET_HOSTS[@]}"; do
        expect_cards "$name" 2.0.0
        expect_recap "$name" failed=0
        expect_summary "$name" updated "${CARDS[$name]}"
        [ ! -e "$FLEET/barrier/$name/missed" ] || fail "the cards of $name were not updated at once"
        most=$(cat "$FLEET/barrier/$name"/running.* | sort -n | tail -n 1)
        [ "$most" = "${at_once[$name]}" ] || fail "$most updaters ran at once on $name, expected ${at_once[$name]}"
        [ "$(ls "$FLEET/barrier/$name" | grep -c '^arrived\.')" = "${CARDS[$name]}" ] ||
            fail "not every card of $name was reset"
        grep -q "velmora_fw_updater: (I) Rescan NPU Device" "$FLEET/$name"/work/runs/*/updater-npu0.out ||
            fail "$name: updater output not kept"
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
    local name marker=$FLEET/check.start
    : >"$marker"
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
        [ ! -e "$FLEET/$name/work/fw-3.0.0.bin" ] || fail "$name: check mode copied the image"
    done
    [ -z "$(find /tmp -maxdepth 1 -name 'velmora-fw.*' -newer "$marker")" ] || fail "temporary image left"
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

# Each scenario from here on starts from the cards the one before left.
scenario "a rollout in two batches updates every card, the cards of a host at once" full_rollout &&
scenario "the rerun changes nothing" rerun &&
scenario "check mode runs dry runs and changes no card" check_mode &&
scenario "a failing card stops the rollout at its host and its logs come back" failing_card &&
scenario "the resumed rollout goes on, and a busy card fails its host" resumed_with_busy_card &&
scenario "logs before the update, and a card not at the target version fails its host" wrong_version &&
scenario "a reset left unfinished on a host fails it before any card is touched" unfinished_reset

echo "fleet: $passed passed, $failed failed"
[ $failed -eq 0 ]
