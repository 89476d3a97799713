# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the simulator's bats suites. Each test gets its own state
# directory; NPUSIM and NPUSIM_CLIENT come from CTest.
setup() {
    STATE=$BATS_TEST_TMPDIR/state
    HOSTS=$BATS_TEST_DIRNAME/hosts
    CLIENT=$NPUSIM_CLIENT
    export CLIENT
}

init_host() { "$NPUSIM" init --state "$STATE" ${1:+--host "$HOSTS/$1"}; }
sim() { "$NPUSIM" run --state "$STATE" -- "$@"; }
sim_sh() { "$NPUSIM" run --state "$STATE" -- bash -c "$1"; }
events() { "$NPUSIM" events --state "$STATE"; }
clear_events() { "$NPUSIM" events --state "$STATE" --clear; }

# The hot reset as the device library runs it, for card $1.
hot_reset() {
    sim bash "$BATS_TEST_DIRNAME/hot_reset.sh" "$1"
}

# Runs each line of table $1 ("EXPECTED ARGS...") through the client inside
# one run and reports the lines whose first answer word differs.
client_table() {
    printf '%s\n' "$1" | grep -v '^ *$' > "$BATS_TEST_TMPDIR/cases"
    sim_sh 'while read -r want args; do
              got=$("$CLIENT" $args | cut -d" " -f1)
              [ "$got" = "$want" ] || echo "$args: got $got, want $want"
            done < '"$BATS_TEST_TMPDIR/cases"
}
