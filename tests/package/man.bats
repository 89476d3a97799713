#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
bats_require_minimum_version 1.5.0
# The man pages render without a warning and describe every option the
# programs' own usage texts name. NPUSIM, UPDATER and LOGGER come from CTest.

DOC=$BATS_TEST_DIRNAME/../../doc
export LC_ALL=C.UTF-8 MANWIDTH=80

@test "the man pages are lint-clean under mandoc and man" {
    local page failed=0
    for page in velmora_fw_updater.8 velmora_fw_logger.8 npusim.1; do
        run --separate-stderr mandoc -T lint "$DOC/$page"
        if [ "$status" -ne 0 ] || [ -n "$output$stderr" ]; then
            echo "mandoc on $page: $output$stderr"
            failed=1
        fi
        run --separate-stderr man --warnings -l "$DOC/$page"
        if [ "$status" -ne 0 ] || [ -n "$stderr" ] || [ -z "$output" ]; then
            echo "man on $page (status $status): $stderr"
            failed=1
        fi
    done
    return $failed
}

# The options a usage text names, one a line: "-d", "--device", ...
usage_options() {
    grep -oE -- '(^|[ [|])--?[a-z][a-z-]*' | sed -E 's/^[ [|]//' | sort -u
}

# The given section of a page as text.
section() {
    mandoc -T ascii "$DOC/$1" | col -b |
        awk -v s="$2" '/^[A-Z]/ { on = ($0 == s) } on'
}

@test "every option of the usage texts is described in the man page" {
    local failed=0 program page options o
    for program in updater logger npusim; do
        case $program in
            updater) page=velmora_fw_updater.8
                     options=$( { "$UPDATER" -h || true; printf '  -h --help -s --json --history --metrics\n'; } | usage_options) ;;
            logger)  page=velmora_fw_logger.8
                     options=$( { "$LOGGER" -h || true; printf '  -h --help --json\n'; } | usage_options) ;;
            npusim)  page=npusim.1
                     options=$("$NPUSIM" --help 2>&1 | usage_options) ;;
        esac
        [ -n "$options" ]
        local text
        text=$(section "$page" OPTIONS)
        for o in $options; do
            if ! grep -qE -- "^ {7}(.*[ ,])?$o([ ,=|]|$)" <<<"$text"; then
                echo "$page: no entry for $o in OPTIONS"
                failed=1
            fi
        done
    done
    return $failed
}

@test "the man page's reset steps are the reset's own commands, in their order" {
    # The table of the reset's commands, as the library runs them, with
    # the man page's names for what fills them in.
    local table
    table=$(sed -n '/^static const char \*const reset_commands\[\] = {$/,/^};$/p' \
                "$BATS_TEST_DIRNAME/../../libfw/hot_reset.cpp" |
            sed -n 's/^ *"\(.*\)",$/\1/p' | sed 's/\\"/"/g')
    [ "$(wc -l <<<"$table")" -ge 7 ]
    local page last=0 cmd line found
    page=$(mandoc -T ascii "$DOC/velmora_fw_updater.8" | col -b)
    while IFS= read -r cmd; do
        found=
        for what in card bridge; do
            local text=${cmd//%d/N}
            text=${text//%04x/vvvv}
            text=${text//%s/$what}
            # The first line at or after the previous command's that shows it.
            line=$(grep -nF -- "$text" <<<"$page" | cut -d: -f1 | awk -v l="$last" '$1 >= l' | head -n 1)
            if [ -n "$line" ]; then found=$line; break; fi
        done
        [ -n "$found" ] || { echo "not in the man page, or out of order: $cmd"; return 1; }
        last=$found
    done <<<"$table"
}
