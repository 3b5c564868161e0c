#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix (the tests' emulator).
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" || exit 1
insur_wine_prefix
# Wine takes the ANSI code page from the locale; the tests expect 1252, which C.UTF-8 gives.
export LC_ALL=C.UTF-8
exec wine "$@"
