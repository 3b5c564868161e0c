#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix (the tests' emulator).
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
insur_wine_prefix
exec wine "$@"
