# SPDX-License-Identifier: GPL-2.0-or-later
# Completes command lines as bash would on Tab, with the completions of
# bash-completion: `bash complete.bash LINE...` prints, for each LINE, the
# candidates offered for its last word, sorted, on one line.
#
# The completion files named in COMPLETIONS (space-separated) are sourced;
# without them, a command's completion is loaded from where bash-completion
# finds installed ones.
# shellcheck disable=SC1090,SC1091
. /usr/share/bash-completion/bash_completion
for file in ${COMPLETIONS-}; do
    . "$file"
done

# Readline's own options, which a completion may set; here only the ones a
# completion sets matter, not how readline would show them.
compopt() { :; }

# The words of LINE as readline splits them for completion: at blanks, with
# each run of word-break characters (= and : among them) a word of its own.
# A line that ends in a blank is completing a new, empty word.
split_line() {
    local line=$1 c word= i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == ' ' ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word=
        elif [[ $COMP_WORDBREAKS == *"$c"* && $c != [\"\'] ]]; then
            if [[ -n $word && $COMP_WORDBREAKS != *"${word: -1}"* ]]; then
                COMP_WORDS+=("$word")
                word=
            fi
            word+=$c
        else
            if [[ -n $word && $COMP_WORDBREAKS == *"${word: -1}"* ]]; then
                COMP_WORDS+=("$word")
                word=
            fi
            word+=$c
        fi
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

for line; do
    split_line "$line"
    COMPREPLY=()
    command=${COMP_WORDS[0]}
    complete -p "$command" >/dev/null 2>&1 || __load_completion "$command"
    function=$(complete -p "$command" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    [[ -n $function ]] || { echo "no completion for $command" >&2; exit 1; }
    "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | paste -sd ' '
done
