# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for npusim                                   -*- shell-script -*-
# Needs bash-completion. Offers the commands, each command's options and
# their values, the command to run after `run ... --`, the link of `serve`,
# and for `set` the statements of a host description and the faults.

_npusim()
{
    local cur prev words cword split
    _init_completion -s || return

    local commands='init run shell image show events set serve'
    local command='' i dashdash=''
    for ((i = 1; i < cword; i++)); do
        if [[ -z $command && ${words[i]} != -* ]]; then
            command=${words[i]}
        elif [[ -n $command && ${words[i]} == -- ]]; then
            dashdash=$i
            break
        fi
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    # Everything after `run ... --` is the command to run and its arguments.
    if [[ $command == run && -n $dashdash ]]; then
        _command_offset $((dashdash + 1))
        return
    fi

    case $prev in
        --host)
            _filedir
            return
            ;;
        --state)
            _filedir -d
            return
            ;;
        --clock)
            COMPREPLY=($(compgen -W 'virtual real' -- "$cur"))
            return
            ;;
        --version)
            return
            ;;
    esac
    $split && return

    local options
    case $command in
        init) options='--host= --state=' ;;
        run) options='--host= --state= --clock= --' ;;
        shell) options='--host= --state= --clock=' ;;
        image) options='--invalid --version=' ;;
        show) options='--state=' ;;
        events) options='--state= --clear' ;;
        set) options='--state=' ;;
        serve) options='--state=' ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    case $command in
        image | serve)
            _filedir
            ;;
        set)
            # npusim set [--state DIR] DEVNUM STATEMENT ...
            local -a operands=()
            for ((i = 2; i < cword; i++)); do
                case ${words[i]} in
                    --state) ((i++)) ;;
                    -*) ;;
                    *) operands+=("${words[i]}") ;;
                esac
            done
            case ${#operands[@]} in
                0) ;;
                1)
                    COMPREPLY=($(compgen -W 'node address bridge bridge-control
                        version missing memory install-time migrate-time
                        recovery-time fault' -- "$cur"))
                    ;;
                2)
                    case ${operands[1]} in
                        fault)
                            COMPREPLY=($(compgen -W 'dma-to-device dma-from-device
                                corrupt-readback mgmt-fail mgmt-status install-never
                                migrate-never recovery-never busy no-access no-rescan
                                none' -- "$cur"))
                            ;;
                        missing)
                            COMPREPLY=($(compgen -W 'busname fw_version' -- "$cur"))
                            ;;
                        memory)
                            COMPREPLY=($(compgen -W 'debug flash cursor staging' -- "$cur"))
                            ;;
                    esac
                    ;;
            esac
            ;;
    esac
} &&
    complete -F _npusim npusim

# ex: filetype=sh
