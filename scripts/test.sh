#!/usr/bin/env bash
# Builds both trees and runs every test: the Windows tree under Wine with a headless X server
# (some tests drive windows), once in a 32-bit prefix and once in a 64-bit one, where the
# programs run under WoW64 as most users run them; then the host tree, then the fuzz targets
# over their corpora.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/build.sh windows host fuzz

# One pass of the Windows tests in this tree's own prefix of the kind ARCH (a prefix given from
# outside could serve only one of the two kinds). The prefix's wineserver ends with the pass.
windows_tests() (
    export INSUR_WINE_ARCH=$1
    unset WINEPREFIX
    source scripts/wine-env.sh
    echo "== Windows tests in the $INSUR_WINE_ARCH prefix $WINEPREFIX"
    insur_wine_prefix
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --preset windows -j "$(nproc)" --timeout 600 || status=1
    wineserver -k 2>/dev/null || true
    return $status
)

# The cases that scripts/wine-test.sh ran again because Wine itself died.
export INSUR_RERUN_LOG=$PWD/build/wine-reruns.log
rm -f "$INSUR_RERUN_LOG"

status=0
windows_tests win32 || status=1
windows_tests win64 || status=1
ctest --preset host -j "$(nproc)" --timeout 600 || status=1
ctest --preset fuzz -j "$(nproc)" --timeout 600 || status=1
reruns=$(cat "$INSUR_RERUN_LOG" 2>/dev/null || true)
echo "== Windows test cases run again after Wine died: $(grep -c . <<<"$reruns" || true)"
if [[ -n $reruns ]]; then
    sed 's/^/  /' <<<"$reruns"
fi
exit $status
