#!/usr/bin/env bash
# Builds both trees: the Windows executables (into dist/) and the host core with its tests.
# Usage: scripts/build.sh [host|windows]...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(windows host)
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
done
