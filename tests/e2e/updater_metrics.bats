#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# --metrics and the package's writer of the node exporter's textfile, scraped
# by a real prometheus-node-exporter on 127.0.0.1.

load common
load updater_fakes

WRITER=$BATS_TEST_DIRNAME/../../contrib/metrics/write-metrics

teardown() {
    # The exporter this test started, also when it failed.
    if [ -n "${EXPORTER_PID:-}" ]; then
        kill "$EXPORTER_PID" 2>/dev/null || true
        wait "$EXPORTER_PID" 2>/dev/null || true
    fi
}

# scrape PORT: the exporter's /metrics answer, once it listens.
scrape() {
    python3 - "$1" <<'PY'
import sys, time, urllib.request
url = "http://127.0.0.1:%s/metrics" % sys.argv[1]
for _ in range(100):
    try:
        sys.stdout.write(urllib.request.urlopen(url, timeout=5).read().decode())
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("no answer from " + url)
PY
}

@test "metrics: each card's firmware and last operation, written whole, scraped by the node exporter" {
    host
    image 2.0.0
    # Card 0 updated; card 1 reset and then refused as busy, which changes
    # nothing and so is not its last operation; then an update of card 1
    # the firmware refuses.
    sim velmora_fw_updater -d 0 -f fw.bin >/dev/null
    sim velmora_fw_updater -r -d 1 >/dev/null
    setcard 1 fault mgmt-status FW_UPDATE_WHOLE 1
    run sim velmora_fw_updater -d 1 -f fw.bin
    [ "$status" = 255 ]
    setcard 1 fault none
    # A firmware version a label must escape.
    setcard 1 version $'1.0"\\beta\x01'

    # --metrics: the text format alone on standard output.
    sim velmora_fw_updater --metrics >direct.prom 2>err.txt
    grep -q '^velmora_fw_updater: built @ ' err.txt
    [ -z "$(grep -v -e '^# ' -e '^velmora_fw_' direct.prom)" ]

    mkdir textfile
    sim "$WRITER" "$PWD/textfile"
    # Replaced whole: no temporary file left, readable by the exporter's user.
    [ "$(ls -A textfile)" = velmora_fw.prom ]
    [ "$(stat -c %a textfile/velmora_fw.prom)" = 644 ]
    # The times come from the history, so both runs wrote the same.
    cmp direct.prom textfile/velmora_fw.prom

    local port
    port=$(free_port)
    prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$PWD/textfile" 2>exporter.log &
    EXPORTER_PID=$!
    scrape "$port" >metrics.txt
    # The exporter read the file without error, and serves the series with
    # its labels in its own order.
    grep -qx 'node_textfile_scrape_error 0' metrics.txt
    grep -v '^#' metrics.txt | grep '^velmora_fw_' |
        sed -E 's/^(velmora_fw_last_operation_timestamp_seconds\{[^}]*\}) .*/\1 TIME/' >series.txt
    diff -u - series.txt <<'EOF2'
velmora_fw_card_info{bus="01:00.0",device="0",firmware="2.0.0"} 1
velmora_fw_card_info{bus="02:00.0",device="1",firmware="1.0\"\\beta�"} 1
velmora_fw_last_operation_success{bus="01:00.0",device="0"} 1
velmora_fw_last_operation_success{bus="02:00.0",device="1"} 0
velmora_fw_last_operation_timestamp_seconds{bus="01:00.0",device="0"} TIME
velmora_fw_last_operation_timestamp_seconds{bus="02:00.0",device="1"} TIME
velmora_fw_metrics_success 1
EOF2
    # The times are those of the history's last line per card.
    local device when
    for device in 0 1; do
        when=$(jq -s "[.[] | select(.device == $device)] | last | .epoch" "$STATE/lib/history.jsonl")
        grep "^velmora_fw_last_operation_timestamp_seconds{.*device=\"$device\"}" metrics.txt |
            python3 -c "import sys; assert int(float(sys.stdin.read().split()[-1])) == $when"
    done
}

@test "metrics: a history that cannot be read sets velmora_fw_metrics_success to 0, the cards are still listed" {
    host
    mkdir -p "$STATE/lib"
    ln -s /etc/passwd "$STATE/lib/history.jsonl"
    sim velmora_fw_updater --metrics >out.prom 2>err.txt
    grep -qx 'velmora_fw_metrics_success 0' out.prom
    [ "$(grep -c '^velmora_fw_card_info{' out.prom)" = 2 ]
    grep -q 'history.jsonl: a symbolic link' err.txt
}
