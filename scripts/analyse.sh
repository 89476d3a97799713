#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Static analysis of the programs, the library and the simulator with the
# compile commands of a build (default build/): clang-tidy with the checks
# of .clang-tidy, and cppcheck with its warnings. Any finding fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
sources=(libfw/*.cpp fw_updater/*.cpp fw_logger/*.cpp sim/*.cpp)

# Suppressed everywhere, and why:
#   useStlAlgorithm: a plain loop that returns early reads as well as an
#     algorithm with a lambda (clang-tidy's readability-use-anyofallof is
#     off for the same reason);
#   readdirCalled: readdir_r is deprecated, and the programs and the
#     simulator read each directory from one thread.
echo "analyse: cppcheck"
# With a project, -i does not take effect and --file-filter matches the file
# names as cppcheck shows them: relative to the source tree when the project
# is named by a relative path (absolute otherwise).
cppcheck --project="$(realpath --relative-to="$top" "$build")/compile_commands.json" \
    --file-filter='libfw/*' --file-filter='fw_updater/*' --file-filter='fw_logger/*' --file-filter='sim/*' \
    --std=c++17 --library=posix --enable=warning,style,performance,portability \
    --suppress=useStlAlgorithm --suppress=readdirCalled --inline-suppr --error-exitcode=1 -q \
    --template='{file}:{line}: {severity}: {message} [{id}]'

echo "analyse: clang-tidy (${#sources[@]} files)"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! run-clang-tidy -p "$build" -j"$(nproc)" -quiet "${sources[@]/#/$top/}" >"$out" 2>&1 ||
   grep -qE '(warning|error):' "$out"; then
  sed 's/\x1b\[[0-9;]*m//g' "$out" |
    grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Enabling)' ||
    cat "$out"
  echo "analyse: clang-tidy found the above" >&2
  exit 1
fi
echo "analyse: no finding"
