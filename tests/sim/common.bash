# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the simulator's bats suites, on top of ../common.bash. NPUSIM
# and NPUSIM_CLIENT come from CTest.
. "$BATS_TEST_DIRNAME/../common.bash"

setup() {
    sim_setup
    CLIENT=$NPUSIM_CLIENT
    export CLIENT
}

sim_sh() { sim bash -c "$1"; }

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
