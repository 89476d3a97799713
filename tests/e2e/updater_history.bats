#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# What an updater leaves behind about the runs that changed a card: the
# history in /var/lib/velmora-fw (the simulated host's own: the state's
# lib/), --history, and the lines it logs through syslog.

load common
load updater_fakes
HISTORY=lib/history.jsonl

# The machine's own history directory, as it is: no run may touch it.
machine_history() { stat -c '%i %s %Y' /var/lib/velmora-fw /var/lib/velmora-fw/* 2>&1 || true; }

setup_file() { export MACHINE_HISTORY_BEFORE="$(machine_history)"; }
teardown_file() { [ "$(machine_history)" = "$MACHINE_HISTORY_BEFORE" ]; }

@test "history: one line per run that changed a card, appended, root's; --history shows it" {
    host
    image 2.0.0
    acting_sudo
    local h=$STATE/$HISTORY
    # An update, by a user through sudo.
    sim env SUDO_USER=alice velmora_fw_updater -d 0 -f fw.bin >/dev/null
    [ "$(stat -c '%U %a' "$STATE/lib" "$h")" = "$(printf 'root 755\nroot 644')" ]
    cp "$h" first.jsonl
    # A reset; an update the firmware refuses after the image was sent.
    sim velmora_fw_updater -r -d 1 >/dev/null
    setcard 0 fault mgmt-status FW_UPDATE_WHOLE 1
    run sim velmora_fw_updater -d 0 -f fw.bin
    [ "$status" = 255 ]
    setcard 0 fault none
    # Not written: a dry run, a card refused as busy, a usage error.
    sim velmora_fw_updater -d 0 -f fw.bin --dry-run >/dev/null
    setcard 1 fault busy npu1_mgmt
    run sim velmora_fw_updater -d 1 -f fw.bin
    [ "$status" = 1 ]
    run sim velmora_fw_updater -r
    [ "$status" = 1 ]
    setcard 1 fault none
    # A reset killed between the removal and the rescan writes nothing;
    # the next run records that it completed it.
    killed_reset
    sim velmora_fw_updater -d 0 -f fw.bin -a 1 >/dev/null

    # Each line a history entry, in order; the first one never rewritten.
    [ "$(wc -l <"$h")" = 4 ]
    cmp -n "$(stat -c %s first.jsonl)" first.jsonl "$h"
    local line
    while IFS= read -r line; do
        python3 "$JSON_CHECK" "$SCHEMA" history_entry <<<"$line"
    done <"$h"
    diff -u - <(jq -c '[.operation, .device, .exit_status, .interrupted_reset_completed,
                        .firmware_before, .firmware_after]' "$h") <<'EOF2'
["update",0,0,false,"1.0.0","2.0.0"]
["reset",1,0,false,"1.0.0","1.0.0"]
["update",0,255,false,"2.0.0","2.0.0"]
["update",0,0,true,"2.0.0","2.0.0"]
EOF2
    [ "$(jq -r '.user + " " + (.sudo_user // "-")' "$h" | sort | uniq -c | tr -s ' ')" = \
      "$(printf ' 3 root -\n 1 root alice')" ]

    # --history: a table, or with --json the same entries as one array.
    sim velmora_fw_updater --history --json >out.json 2>err.txt
    python3 "$JSON_CHECK" "$SCHEMA" history <out.json
    [ "$(jq -c '.[]' out.json)" = "$(jq -c . "$h")" ]
    sim velmora_fw_updater --history >table.txt
    [ "$(grep -c ' root update 0 01:00.0 ' table.txt)" = 3 ]
    grep -q ' root reset 1 02:00.0 1.0.0 1.0.0 0 null$' table.txt
    # A line that is not a record is skipped, with a warning.
    printf '{"cut short\n' >>"$h"
    sim velmora_fw_updater --history --json >out.json 2>err.txt
    [ "$(jq length out.json)" = 4 ]
    grep -q '^velmora_fw_updater: (W) history line 5 is not a record: skipped$' err.txt
}

@test "history that cannot be written: reported, the update still succeeds; nothing written through a link" {
    host
    image 2.0.0
    local h=$STATE/$HISTORY
    mkdir -p "$STATE/lib"
    # A link to elsewhere, then a file that is not root's alone.
    ln -s "$PWD/elsewhere" "$h"
    run sim velmora_fw_updater -d 0 -f fw.bin
    [ "$status" = 0 ]
    [[ "$output" == *"(E) [open_history:"*"cannot open /var/lib/velmora-fw/history.jsonl: a symbolic link"* ]]
    [ ! -e elsewhere ]
    rm "$h"
    touch "$h"
    chown nobody "$h"
    run sim velmora_fw_updater --json -d 0 -f fw.bin
    [ "$status" = 0 ]
    [ ! -s "$h" ]
    [[ "$output" == *"history.jsonl is not a file of root's alone: the history is not used"* ]]
    # The record on standard output is still the update's, successful.
    [ "$(sim velmora_fw_updater --json -d 0 -f fw.bin 2>/dev/null | jq -c '[.exit_status, .error]')" = "[0,null]" ]
}

@test "syslog: a start and an end line per run on a card, LOG_USER, the program's name" {
    host
    image 2.0.0
    setcard 1 fault busy npu1_mgmt
    sim sh -c '
        python3 "$1" /dev/log log.txt & listener=$!
        while [ ! -S /dev/log ]; do sleep 0.05; done
        velmora_fw_updater -d 0 -f fw.bin >/dev/null
        velmora_fw_updater -d 0 -f fw.bin --dry-run >/dev/null
        velmora_fw_updater -d 1 -f fw.bin >/dev/null
        python3 -c "import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b\"STOP\", \"/dev/log\")"
        wait $listener' sh "$BATS_TEST_DIRNAME/log_listener.py"
    # sudo logs its commands too; the updater's lines have priority 13:
    # facility user (1), severity notice (5).
    grep -E '^<[0-9]+>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} velmora_fw_updater\[' log.txt >mine.txt || true
    cat mine.txt
    [ "$(wc -l <mine.txt)" = 4 ]
    [ "$(grep -cE '^<13>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} velmora_fw_updater\[[0-9]+\]: \{' mine.txt)" = 4 ]
    sed -E 's/^[^{]*//' mine.txt >events.jsonl
    [ "$(jq -c '[.event, .device, .exit_status]' events.jsonl)" = "$(printf '%s\n' \
        '["start",0,null]' '["end",0,0]' '["start",1,null]' '["end",1,1]')" ]
    # The end of the update is its history line.
    [ "$(sed -n 2p events.jsonl | jq -c 'del(.event)')" = "$(jq -c . "$STATE/$HISTORY")" ]
}
