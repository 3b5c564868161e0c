#!/usr/bin/env bash
# Builds both trees and runs every test: the Windows tree under Wine with a headless X server
# (some tests drive windows), then the host tree, then the fuzz targets over their corpora.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/build.sh windows host fuzz

source scripts/wine-env.sh
insur_wine_prefix

status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --preset windows -j "$(nproc)" --timeout 600 || status=1
wineserver -k 2>/dev/null || true
ctest --preset host -j "$(nproc)" --timeout 600 || status=1
ctest --preset fuzz -j "$(nproc)" --timeout 600 || status=1
exit $status
