# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for velmora_fw_updater and velmora_fw_logger    -*- shell-script -*-
# Needs bash-completion. Offers the options, the device numbers of the cards
# present for -d, their bus addresses for -b, files for -f and 0/1 for -a.

# The device numbers of the card nodes /dev/npuN present (npu07 is card 7).
_velmora_fw_devnums()
{
    local node n
    for node in /dev/npu[0-9]*; do
        n=${node#/dev/npu}
        [[ $n =~ ^[0-9]{1,9}$ ]] && echo $((10#$n))
    done
}

# The bus addresses of the cards, as -b takes them: busname less its domain.
# An address that cards in two PCI domains share selects neither, so it is
# left out.
_velmora_fw_bdfs()
{
    local attr name
    for attr in /sys/class/npu_mgmt/*/busname; do
        [[ -r $attr ]] && read -r name <"$attr" && [[ ${#name} -gt 5 ]] && echo "${name:5}"
    done | sort | uniq -u
}

# The long option that an abbreviation names, as getopt_long resolves it:
# the exact name, else the only one it begins; nothing when ambiguous.
_velmora_fw_long_option()
{
    local word=${1#--} name match=''
    shift
    for name; do
        name=${name%=} name=${name#--}
        [[ $name == "$word" ]] && { echo "--$name"; return; }
        if [[ $name == "$word"* ]]; then
            [[ -n $match ]] && return
            match=$name
        fi
    done
    [[ -n $match ]] && echo "--$match"
}

_velmora_fw_tools()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    local -a short long
    case ${words[0]##*/} in
        velmora_fw_logger)
            short=(-d -b -l -h)
            long=(--device= --bdf= --list --suffix= --dump --json --help)
            ;;
        *)
            short=(-d -b -f -a -c -l -r -h)
            long=(--device= --bdf= --file= --appfw= --recovery --list --reset
                  --dry-run --verbose --json --history --metrics --help)
            ;;
    esac

    local option=$prev
    [[ $prev == --?* ]] && option=$(_velmora_fw_long_option "$prev" "${long[@]}")
    case $option in
        -d | --device)
            COMPREPLY=($(compgen -W '$(_velmora_fw_devnums)' -- "$cur"))
            return
            ;;
        -b | --bdf)
            COMPREPLY=($(compgen -W '$(_velmora_fw_bdfs)' -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
        -f | --file)
            _filedir
            return
            ;;
        -a | --appfw)
            COMPREPLY=($(compgen -W '0 1' -- "$cur"))
            return
            ;;
        --suffix)
            return
            ;;
    esac
    $split && return

    if [[ -z $cur || $cur == -* ]]; then
        COMPREPLY=($(compgen -W '${short[@]} ${long[@]}' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _velmora_fw_tools velmora_fw_updater velmora_fw_logger

# ex: filetype=sh
