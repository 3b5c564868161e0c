#!/usr/bin/env bash
# Runs one libFuzzer target for longer than the test run does, growing its working corpus.
# Usage: scripts/fuzz.sh TARGET [SECONDS]   (default 600 seconds)
# INSUR_FUZZ_BUILD names another fuzz build tree than build/fuzz. Inputs that fail are written
# to the tree's tests/fuzz/artifacts/TARGET/; add them to tests/fuzz/corpus/TARGET/ once fixed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
tree=${INSUR_FUZZ_BUILD:-build/fuzz}
if [[ -z ${INSUR_FUZZ_BUILD:-} ]]; then
    scripts/build.sh fuzz
else
    cmake --build "$tree" -j "$(nproc)" --target "$target"
fi
seeds=tests/fuzz/corpus/$target
[[ -d $seeds ]] || { echo "fuzz: no seed corpus $seeds" >&2; exit 2; }
work=$tree/tests/fuzz/corpus/$target
artifacts=$tree/tests/fuzz/artifacts/$target
mkdir -p "$work" "$artifacts"
exec "$tree/tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds"
