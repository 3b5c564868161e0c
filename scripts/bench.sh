#!/usr/bin/env bash
# Benchmarks (not tests): builds the Windows tree and prints a table per subject, measured
# under Wine on this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mkdir -p build
scripts/build.sh windows >build/bench-build.log 2>&1 || { cat build/bench-build.log; exit 1; }
source scripts/wine-env.sh
insur_wine_prefix
bin=build/windows/bin
work=build/bench
mkdir -p "$work"

echo "== ReadTailText: reads only the file's last 512 bytes"
tail_tag='{"insur":"bench"}'
make_source() { # NAME SIZE_MIB [sparse]: a body, then a last 512-byte block ending in the tag
    local file=$work/$1 body=$(($2 * 1024 * 1024 - 512))
    if [[ ${3:-} == sparse ]]; then
        truncate -s "$body" "$file"
    else
        head -c "$body" /dev/urandom >"$file"
    fi
    { head -c $((512 - ${#tail_tag})) /dev/zero | tr '\0' 'x'; printf '%s' "$tail_tag"; } >>"$file"
}
[[ -f $work/source-1MiB.bin ]] || make_source source-1MiB.bin 1
[[ -f $work/source-256MiB.bin ]] || make_source source-256MiB.bin 256
[[ -f $work/source-4GiB.bin ]] || make_source source-4GiB.bin 4096 sparse
for size in 1MiB 256MiB 4GiB; do
    file=$work/source-$size.bin
    printf '%-7s ReadTailText:      %s\n' "$size" \
        "$(wine "$bin/launcher_bench.exe" tail "$file" 50 | tr -d '\r')"
    printf '%-7s whole-file copy:   %s\n' "$size" \
        "$(wine "$bin/launcher_bench.exe" whole "$file" 5 | tr -d '\r' || true)"
done
rm -f "$work/source-4GiB.bin"

echo
rounds=${INSUR_BENCH_ROUNDS:-15}
echo "== The launcher beside the bare launcher (stand-in companion running 200 ms; $rounds paired rounds)"
launch=$work/launch
mkdir -p "$launch"
cp dist/InsurLauncher.exe "$bin/bare_launcher.exe" "$launch/"
cp "$bin/standin_companion.exe" "$launch/ZelvoInsur.exe"
cp "$work/source-1MiB.bin" "$launch/source.bin"
wine "$bin/launcher_bench.exe" launch "$(winepath -w "$launch" 2>/dev/null)" "$rounds" | tr -d '\r'

echo
echo "== Start-up integrity check: CheckImage of the shipped executable"
wine "$bin/integrity_check_bench.exe" "$(winepath -w dist/InsurLauncher.exe 2>/dev/null)" 500 | tr -d '\r'

echo
echo "== SaveBugReport: one save into the bug report file (median of 200)"
saves=$work/bug-report-save
mkdir -p "$saves"
wine "$bin/bug_report_save_bench.exe" time "$(winepath -w "$saves" 2>/dev/null)" 200 | tr -d '\r'
echo "-- memory of one save, each in a fresh process: no second copy of the file, windows of it"
wine "$bin/bug_report_save_bench.exe" memory "$(winepath -w "$saves" 2>/dev/null)" | tr -d '\r'
echo "-- saves into 20 MiB and 200 MiB files with an earlier report of the same failure at the start, beside ones without"
wine "$bin/bug_report_save_bench.exe" large "$(winepath -w "$saves" 2>/dev/null)" "$rounds" | tr -d '\r'

# The two crash benchmarks under Xvfb, each run by COMMAND... when one is given (the holder of
# a perf event, below).
run_crash_bench() {
    "$@" xvfb-run -a -s "-screen 0 1280x1024x24" \
        wine "$bin/crash_bench.exe" "$probe_path" "$rounds" \
        "${probe_path%crash_probe.exe}message_box_filter.exe" | tr -d '\r'
}
run_scenario_bench() {
    "$@" xvfb-run -a -s "-screen 0 1280x1024x24" \
        wine "$bin/scenario_bench.exe" "$scenes_path" "$timings_rva" "$rounds" | tr -d '\r'
}

echo
echo "== Crash reporter: failure to exception box beside a message-box filter ($rounds paired rounds), close to process end, report complete by section"
crashes=$work/crash
mkdir -p "$crashes"
cp "$bin/crash_probe.exe" "$bin/message_box_filter.exe" "$crashes/"
# The Wine started above has no display, and a desktop started then keeps none, so the probe's
# box could not be created: wait for it to end, and name the probe's path without Wine.
wineserver -w
probe_path="Z:$(cd "$crashes" && pwd | tr / '\\')\\crash_probe.exe"
run_crash_bench

echo
echo "== Crash reporter in the waiting launcher: a failure injected with the scenario's threads and DLLs, beside the message-box filter given the same ($rounds paired rounds)"
scenes=$work/scenario
mkdir -p "$scenes/fillers"
cp dist/InsurLauncher.exe "$bin/message_box_filter.exe" "$bin/scenario_payload.dll" "$scenes/"
cp "$bin/standin_companion.exe" "$scenes/ZelvoInsur.exe"
cp "$work/source-1MiB.bin" "$scenes/source.bin"
for i in $(seq 0 149); do
    cp "$bin/scenario_filler.dll" "$scenes/fillers/filler$(printf '%03d' "$i").dll"
done
# Where the composer's timings are found in the shipped executable, from its symbols.
timings_va=$(i686-w64-mingw32-nm dist/InsurLauncher.exe |
    awk '$3 == "__ZN5crash20CurrentReportTimingsEv" { print $1 }')
timings_rva=$(printf '%x' $((16#$timings_va - 0x400000)))
scenes_path="Z:$(cd "$scenes" && pwd | tr / '\\')"
run_scenario_bench

echo
echo "== Both crash benchmarks again with a perf event held on this machine: without Linux's wait"
echo "   that reading a thread's registers brings under Wine, which Windows does not have"
echo "   (docs/platform.md)"
with_event=(/usr/bin/python3 tests/bench/with_perf_event.py)
if "${with_event[@]}" true; then
    wineserver -w
    run_crash_bench "${with_event[@]}"
    wineserver -w
    run_scenario_bench "${with_event[@]}"
else
    echo "(not measured)"
fi

echo
echo "== Both crash benchmarks again beside a filter that first reads the other threads' registers"
echo "   as a report must (the main thread and up to 32 more), so meets the same wait under Wine"
wineserver -w
run_crash_bench env INSUR_FILTER_READS_THREADS=1
wineserver -w
run_scenario_bench env INSUR_FILTER_READS_THREADS=1

echo
echo "== Crash reporter: call stacks (a thread waiting in Sleep below the program's functions)"
wine "$bin/stack_walk_bench.exe" 200 "$(winepath -w dist/InsurLauncher.exe 2>/dev/null)" | tr -d '\r'

echo
echo "== report-triage: 100,000 reports in 1,000 files, read and grouped on one core (optimised host build)"
cmake -S . -B build/bench-host -DCMAKE_BUILD_TYPE=Release >build/bench-host.log 2>&1 &&
    cmake --build build/bench-host -j 8 --target report-triage >>build/bench-host.log 2>&1 ||
    { cat build/bench-host.log; exit 1; }
triage_corpus=$work/triage-corpus
[[ -f $triage_corpus/user0999/bugreport.txt ]] ||
    /usr/bin/python3 tests/bench/report_corpus.py "$triage_corpus" 1000 100
printf 'corpus: %s in %s files\n' "$(du -sh "$triage_corpus" | cut -f1)" \
    "$(find "$triage_corpus" -name bugreport.txt | wc -l)"
triage=build/bench-host/tools/report_triage/report-triage
taskset -c 0 "$triage" "$triage_corpus" >/dev/null # warm the page cache
for round in 1 2 3 4 5; do
    /usr/bin/time -f "round $round: %e s, peak resident %M KiB" taskset -c 0 "$triage" \
        "$triage_corpus" >/dev/null
done
echo
echo "== The shipped executable"
printf 'dist/InsurLauncher.exe: %s bytes\n' "$(stat -c %s dist/InsurLauncher.exe)"
# The symbol tables it keeps: "  10 .debug_line  0001d8cf  ..." (size in hexadecimal).
i686-w64-mingw32-objdump -h dist/InsurLauncher.exe | while read -r _ name size _; do
    if [[ $name == .debug_* ]]; then
        printf '  %-16s %7d bytes\n' "$name" "$((16#$size))"
    fi
done
