# SPDX-License-Identifier: GPL-2.0-or-later
# Stand-ins that make a moment of an updater's run deterministic: a sudo
# that acts when it is asked to run a given command, and a preloaded
# library that acts after a given management command. The sudo is written
# into the test's work directory, the library is built with the tests; the
# host's processes reach them through PATH and LD_PRELOAD.

# A sudo for the commands naming $ON. Before or after ($WHEN) running the
# real command it sends the updater the signals $SIGS (comma-separated; to
# its whole process group with TO=group), or, with $THEN, runs that shell
# text, in which it passes every command on. Every other command goes to
# the real sudo as it is.
acting_sudo() {
    mkdir -p bin
    cat >bin/sudo <<EOF
#!/bin/sh
act() {
    if [ -n "\$THEN" ]; then ACTING=1 sh -c "\$THEN"; return; fi
    # The updater that started this sudo: the nearest of its forebears
    # (the machine's /proc shows the updaters of other tests too).
    pid=\$PPID
    while [ "\$pid" -gt 1 ] && [ "\$(cat /proc/\$pid/comm)" != velmora_fw_upda ]; do
        pid=\$(ps -o ppid= -p "\$pid" | tr -d ' ')
    done
    [ "\$TO" != group ] || pid=-\$(ps -o pgid= -p "\$pid" | tr -d ' ')
    for sig in \$(echo "\$SIGS" | tr , ' '); do kill -s "\$sig" -- "\$pid"; done
}
case "\$ACTING:\$*" in :*"\$ON"*) ;; *) exec $(command -v sudo) "\$@" ;; esac
[ "\$WHEN" = after ] || act
$(command -v sudo) "\$@"
rc=\$?
[ "\$WHEN" != after ] || act
exit \$rc
EOF
    chmod +x bin/sudo
}

# SHIM: a command prefix that runs a command with preload/signal_on_cue.c
# (built by CMake) preloaded: it makes a program send itself a signal right
# after its Nth management command of one opcode (SIGNAL_AFTER=OPCODE,N,SIGNO),
# or right before it writes more than 4 KiB at once into a regular file
# (SIGNAL_IN_WRITE=SIGNO, half of the bytes written first), and aborts it
# when a card request goes through a descriptor that a command started
# meanwhile would inherit. A sanitizer build wants its runtime first; the
# shim only passes the calls on.
use_shim() {
    SHIM=(env "LD_PRELOAD=$SIGNAL_SHIM"
          "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
}

# The card is in the PCI tree, with its nodes.
card_present() {
    "$NPUSIM" show --state "$STATE" | grep -q "^card ${1:-0} .* present "
}

JOURNAL_DIR=run/velmora_fw_updater

# journal_text CARD BRIDGE CONTROL [BOOT]: a reset journal as the updater
# writes it, of this boot unless BOOT is given.
journal_text() {
    printf 'card %s\nbridge %s\ncontrol %s\nboot %s' "$1" "$2" "$3" \
        "${4:-$(cat /proc/sys/kernel/random/boot_id)}"
}

# killed_reset [MOMENT]: `velmora_fw_updater -r -d 0` killed (SIGKILL) once
# the acting sudo (acting_sudo) has run the command matching MOMENT (default
# /remove: the card's removal); it must end with 137.
killed_reset() {
    local rc=0
    sim env PATH="$PWD/bin:$PATH" ON="${1:-/remove}" WHEN=after SIGS=KILL velmora_fw_updater -r -d 0 \
        >/dev/null 2>&1 || rc=$?
    [ "$rc" = 137 ]
}

# plant_journal TEXT [DEVNUM]: card DEVNUM's journal (default 0), as a
# killed run left it.
plant_journal() {
    mkdir -p "$STATE/run"
    mkdir -p -m 0700 "$STATE/$JOURNAL_DIR"
    echo "$1" >"$STATE/$JOURNAL_DIR/npu${2:-0}.reset"
}

# Runs a command as a user without privileges who may open the cards' nodes.
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
