#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# --json: the card list and the record of every kind of run, on standard
# output alone, valid for jq and for Python's json, and against the schema
# in doc/, whatever the card or sysfs says.

load common
load updater_fakes

# json_run STATUS DEFINITION CMD [ARGS...]: runs CMD on the simulated host.
# It must end with STATUS, and print on standard output one line: one JSON
# document, which jq reads and which the schema's DEFINITION describes; a
# record gives STATUS as its exit status. The document is left in out.json.
json_run() {
    local status=$1 def=$2 rc=0
    shift 2
    sim "$@" >out.json 2>err.txt || rc=$?
    if [ "$rc" != "$status" ]; then
        echo "exit status $rc, expected $status"
        cat out.json err.txt
        return 1
    fi
    [ "$(wc -l <out.json)" = 1 ] || { echo "not one line:"; cat out.json; return 1; }
    jq -e . out.json >/dev/null
    python3 "$JSON_CHECK" "$SCHEMA" "$def" <out.json
    [ "$def" != record ] || [ "$(jq .exit_status out.json)" = "$status" ]
}

# holds JQ: the document in out.json satisfies the jq expression.
holds() {
    jq -e "$1" out.json >/dev/null || { echo "does not hold: $1"; jq . out.json; return 1; }
}

# The stages of the record as name:result.
STAGES='[.stages[] | .name + ":" + .result]'

@test "-l --json: the cards of both programs, null where sysfs has nothing" {
    host
    local program
    for program in velmora_fw_updater velmora_fw_logger; do
        json_run 0 card_list "$program" -l --json
        holds '.cards | length == 2'
        holds '.cards[] | select(.device == 0) == {"device": 0, "node": "/dev/npu0",
               "bus": "01:00.0", "pci_address": "0000:01:00.0", "bridge": "0000:00:01.0",
               "firmware": "1.0.0"}'
        # The banner went to standard error.
        grep -q "^$program: built @ " err.txt
    done
    setcard 1 missing busname
    setcard 1 missing fw_version
    json_run 0 card_list velmora_fw_updater --json -l
    holds '.cards[] | select(.device == 1) | .bus == null and .pci_address == null and
           .bridge == null and .firmware == null and .node == "/dev/npu1"'
}

@test "the record of each operation and of each way a run fails" {
    image 2.0.0
    acting_sudo
    # A reset killed between the removal and the rescan.
    # status | host, and what to do to it first | command line | what the record says
    local cases=(
        "0|host|-d 0 -f fw.bin|.operation == \"update\" and .kind == \"whole\" and .device == 0
            and .bus == \"01:00.0\" and .image == \"fw.bin\" and .firmware_before == \"1.0.0\"
            and .firmware_after == \"2.0.0\" and .dry_run == false and .signal == null
            and $STAGES == [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:ok\", \"reset:ok\"]"
        "0|host|-d 0 -f fw.bin -a 1|.kind == \"appfw\" and .firmware_after == \"2.0.0\" and $STAGES ==
            [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:ok\", \"reset:ok\", \"migrate:ok\", \"reset:ok\"]"
        "0|host|-c -d 0 -f fw.bin|.operation == \"recovery\" and has(\"kind\") == false and
            $STAGES == [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:ok\"]"
        "0|host|-r -b 02:00.0|.operation == \"reset\" and .device == 1 and .bus == \"02:00.0\"
            and .image == null and .firmware_after == \"1.0.0\" and $STAGES == [\"reset:ok\"]"
        "0|host|-d 0 -f fw.bin --dry-run|.dry_run and .firmware_after == \"1.0.0\""
        # Usage errors: what the command line asked for, where it can be told.
        "1|host||.usage_error and .operation == null and .device == null and .stages == []
            and .error == \"no firmware image given: -f FILE\""
        "1|host|-d 0 --bogus|.usage_error and .operation == null"
        "1|host|-r|.usage_error and .operation == \"reset\" and .error == \"Please input bdf or device number of npu in right format... \""
        "1|host|-b 05:00.0 -f fw.bin|.usage_error and .error == \"no such bdf\""
        # Refused before any change.
        "255|host|-d 0 -f missing.bin|$STAGES == [\"check:ok\", \"load:failed\"] and (.error | startswith(\"stat(missing.bin) error\"))"
        "1|host; setcard 0 fault busy npu0_mgmt|-d 0 -f fw.bin|$STAGES == [\"check:failed\"]
            and .error == \"open error: Device or resource busy\""
        "1|host|-d 7 -f fw.bin|.device == 7 and .bus == null and .firmware_before == null
            and (.error | startswith(\"device 7 not found\"))"
        "1|host updater_shared_bridge.host|-d 2 -f fw.bin|$STAGES == [\"check:failed\"]
            and (.error | test(\"^bridge .* has other devices below it\"))"
        "1|host updater_shared_bridge.host|-r -d 2|$STAGES == [\"reset:failed\"]"
        # Failed on the card.
        "255|host; setcard 0 fault mgmt-status FW_UPDATE_WHOLE 1|-d 0 -f fw.bin|.firmware_after == \"1.0.0\"
            and $STAGES == [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:failed\"] and .error == \"FW_UPDATE failed\""
        "255|host; setcard 0 fault mgmt-status FW_UPDATE_SUCCESS_COPY 1|-d 0 -f fw.bin -a 1|$STAGES ==
            [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:ok\", \"reset:ok\", \"migrate:failed\", \"reset:ok\"]"
        "1|host; setcard 0 fault mgmt-status FW_RECOVERY_DOWNLOAD 1|-c -d 0 -f fw.bin|$STAGES ==
            [\"check:ok\", \"load:ok\", \"transfer:ok\", \"install:failed\"]"
        # A reset a killed run left behind, completed on the way.
        "0|host; killed_reset|-d 0 -f fw.bin|.interrupted_reset_completed and .firmware_before == \"1.0.0\" and .bus == \"01:00.0\"
            and .firmware_after == \"2.0.0\" and (.stages | all(.result == \"ok\"))"
        # A signal: the card is back, then the run ends with 128 + its number.
        "130|host|env PATH=$PWD/bin:$PATH ON=/rescan WHEN=before SIGS=INT velmora_fw_updater -r -d 0|
            .signal == \"SIGINT\" and $STAGES == [\"reset:ok\"] and .error == \"stopped by a signal\""
    )
    local c status setup args expr
    for c in "${cases[@]}"; do
        IFS='|' read -r status setup args expr <<<"${c//$'\n'/ }"
        eval "$setup"
        local cmd=(velmora_fw_updater)
        [[ $args == env* ]] && cmd=()
        # shellcheck disable=SC2086
        json_run "$status" record "${cmd[@]}" $args --json
        holds "$expr"
    done
    # The progress of a run went to standard error.
    host
    json_run 0 record velmora_fw_updater -d 0 -f fw.bin --json
    grep -q '^velmora_fw_updater: (I) Whole FW Update Success$' err.txt
    # The logger has a document for -l only; anything else is a usage error.
    json_run 1 record velmora_fw_logger -d 0 --json
    holds '.usage_error and .error == "--json goes with -l"'
}

@test "texts the card or sysfs makes up are escaped: quotes, backslashes, control bytes, bytes that are not UTF-8" {
    host
    image 2.0.0
    local hostile=$'q"uote\\back\tslash\x01\x1b[31m\x7f \xff\xfe\xc3\x28 \xe2\x82\xac'
    setcard 0 version "$hostile"
    json_run 0 card_list velmora_fw_logger -l --json
    # Every byte comes back as it was, except those that are not UTF-8.
    local bad=$'\xef\xbf\xbd'
    local want=$'q"uote\\back\tslash\x01\x1b[31m\x7f '"$bad$bad$bad"$'( \xe2\x82\xac'
    [ "$(jq -j '.cards[] | select(.device == 0) | .firmware' out.json)" = "$want" ]
    json_run 0 record velmora_fw_updater -d 0 -f fw.bin --json
    [ "$(jq -j .firmware_before out.json)" = "$want" ]
    # An image name is a text too.
    cp fw.bin $'odd\x02"name\\.bin'
    json_run 0 record velmora_fw_updater -d 0 -f $'odd\x02"name\\.bin' --json
    [ "$(jq -j .image out.json)" = $'odd\x02"name\\.bin' ]
}
