#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzzers with clang's libFuzzer into build-fuzz/ and runs each
# for FUZZ_SECONDS (default 60) from its seed corpus in tests/fuzz/corpus.
# New inputs go to a scratch corpus, not into the source tree. A failing
# property or a sanitizer report fails the run; the input that caused it is
# kept and its path printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
fuzzers=(fuzz_debug_ring fuzz_flash_log fuzz_log_order fuzz_names)

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DFW_FUZZ=ON -DFW_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${fuzzers[@]}" >/dev/null

scratch=$(mktemp -d /tmp/velmora-fuzz.XXXXXX)
for f in "${fuzzers[@]}"; do
  mkdir "$scratch/$f"
  if ! "$dir/tests/fuzz/$f" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$scratch/$f-" "$scratch/$f" "$top/tests/fuzz/corpus/$f" \
       >"$scratch/$f.log" 2>&1; then
    tail -n 40 "$scratch/$f.log"
    echo "fuzz: $f failed; the input and the whole log are in $scratch" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$f.log")
  cov=$(grep -o 'cov: [0-9]*' "$scratch/$f.log" | tail -n 1)
  echo "fuzz: $f: $runs inputs in ${seconds}s, $cov, no finding"
done
rm -rf "$scratch"
