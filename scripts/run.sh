#!/usr/bin/env bash
# Builds the launcher and runs it under Wine in a temporary folder beside a stand-in companion
# (as ZelvoInsur.exe), under tracecap.exe, then prints the debug trace, the command line the
# companion received and the exit code.
# Usage: scripts/run.sh [ARGS...]   Without arguments: /insur <a sample source file> /S
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" windows >/dev/null
source "$root/scripts/wine-env.sh"
insur_wine_prefix

demo=$(mktemp -d "${TMPDIR:-/tmp}/insur-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT
cp "$root/dist/InsurLauncher.exe" "$demo/"
cp "$root/build/windows/bin/standin_companion.exe" "$demo/ZelvoInsur.exe"
# A sample source file: some payload, then the tag in its last 512 bytes.
{
    head -c 4096 /dev/zero | tr '\0' 'P'
    printf '{"product":"sample","insur":"demo42"}'
} >"$demo/sample.bin"

if (($#)); then
    args=("$@")
else
    args=(/insur "$(winepath -w "$demo/sample.bin" 2>/dev/null)" /S)
fi
# The launcher's own splitting rule drops double quotes, so quoting any argument that holds
# a blank hands it over as one argument.
command_line="\"$(winepath -w "$demo/InsurLauncher.exe" 2>/dev/null)\""
for arg in "${args[@]}"; do
    if [[ $arg =~ [[:space:]] || -z $arg ]]; then
        command_line+=" \"$arg\""
    else
        command_line+=" $arg"
    fi
done

cd "$demo"
set +e
trace=$(TRACECAP_CMDLINE="$command_line" STANDIN_LOG="$(winepath -w "$demo/companion.log" 2>/dev/null)" \
    wine "$root/dist/tracecap.exe")
status=$?
set -e

echo "command line:   $command_line"
echo "debug trace:"
if [[ -n $trace ]]; then
    sed 's/^/  /' <<<"$trace"
else
    echo "  (none)"
fi
if [[ -f $demo/companion.log ]]; then
    echo "companion got:  $(sed -n 's/^cmdline=//p' "$demo/companion.log" | tr -d '\r')"
else
    echo "companion got:  (not started)"
fi
echo "exit code:      $status"
exit "$status"
