#!/usr/bin/env bash
# Builds the Windows tree and packages a release with cpack into build/windows/release/:
# InsurLauncher-<version>-win32.zip (InsurLauncher.exe, tracecap.exe, pe-checksum.exe,
# report-triage.exe, README.md), InsurLauncher-<version>-win32-debug.zip (each executable as
# linked, with all its debug information) and SHA256SUMS. <version> is `git describe --tags --always`.
# Usage: scripts/release.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/build.sh windows

if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
    echo "release: warning: uncommitted changes; the packages bear the commit's name" \
         "but do not hold what it builds" >&2
fi
rm -rf build/windows/release
# The ZIP entries record the packaging user's ids; fakeroot makes them 0 for everyone.
(cd build/windows && fakeroot cpack >/dev/null)
cd build/windows/release
for file in *.zip SHA256SUMS; do
    echo "$PWD/$file"
done
