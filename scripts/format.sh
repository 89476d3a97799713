#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Formats the tracked C and C++ sources with clang-format and the committed
# .clang-format files (sim/ has its own):
#   scripts/format.sh [PATH...]           rewrites the files that differ
#   scripts/format.sh --check [PATH...]   shows them and fails; changes nothing
# PATHs (files or folders) narrow the run to the tracked sources below them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=
if [ "${1:-}" = --check ]; then check=1; shift; fi
cd "$top"

patterns=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
    if [ $# -eq 0 ]; then
        git ls-files -z -- "${patterns[@]}"
    else
        for p in "$@"; do
            p=$(realpath --relative-to="$top" "$p")
            git ls-files -z -- "${patterns[@]/#/$p/}" "$p"
        done | sort -zu | grep -zE '\.(c|cc|cpp|h|hpp)$' || true
    fi)
[ ${#files[@]} -gt 0 ] || { echo "format: no tracked C or C++ source there" >&2; exit 1; }

if [ -z "$check" ]; then
    clang-format -i -- "${files[@]}"
    echo "format: ${#files[@]} files formatted"
    exit 0
fi
differ=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror -- "$f" || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "format: ${#differ[@]} of ${#files[@]} files differ from the house style: ${differ[*]}" >&2
    echo "format: scripts/format.sh rewrites them" >&2
    exit 1
fi
echo "format: all ${#files[@]} sources in the house style"
