#!/usr/bin/env bash
# Runs one test case's Windows program under Wine (the emulator of the GoogleTest cases), like
# wine-run.sh. Wine 8 itself now and then dies of SIGSEGV while many programs start at once
# (seen once in a few hundred starts): that is Wine's own end, not the program's, whose failure
# ends it with an exit code. Only then is the case run again, once, and it says so, also in the
# file INSUR_RERUN_LOG names (scripts/test.sh prints it at its end).
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" || exit 1
insur_wine_prefix
export LC_ALL=C.UTF-8 # as in wine-run.sh
wine "$@"
status=$?
if ((status == 139)); then
    echo "wine-test.sh: Wine died of SIGSEGV; running the case once more: $*" >&2
    if [[ -n ${INSUR_RERUN_LOG:-} ]]; then
        echo "${INSUR_WINE_ARCH:-win32}: $*" >>"$INSUR_RERUN_LOG"
    fi
    wine "$@"
    status=$?
fi
exit $status
