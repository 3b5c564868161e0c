#!/usr/bin/env bash
# Rebuilds the seed corpus of dwarf_fuzz: seed.c linked without run-time, with call-frame
# information, its .eh_frame as it stands, and its DWARF sections (DWARF 5 and 4) in the
# target's layout: .debug_info, .debug_abbrev, .debug_str, .debug_line_str, .debug_rnglists,
# .debug_addr, .debug_ranges, .debug_line, .debug_str_offsets, each after a 16-bit length.
# GCC realigns the stack by DWARF expressions only in larger programs (main, Wine's exports), so
# an FDE of that kind is written by hand. The index of inlined calls that the build derives from
# the program's DWARF (by the host tree's report-tables) seeds inline_index_fuzz.
# Usage: tests/fuzz/dwarf_seeds/make_seeds.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
corpus=../corpus/dwarf_fuzz
index_corpus=../corpus/inline_index_fuzz
report_tables=${INSUR_REPORT_TABLES:-../../../build/host/tools/report_tables/report-tables}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus" "$index_corpus"

for version in 5 4; do
    exe=$work/program_dwarf$version.exe
    i686-w64-mingw32-gcc -g -gdwarf-$version -O2 -fomit-frame-pointer \
        -fasynchronous-unwind-tables -fno-ident -ffile-prefix-map="$PWD"=. -nostdlib -nostartfiles -Wl,-e,_start@0 \
        -Wl,--disable-dynamicbase -Wl,--no-insert-timestamp -o "$exe" seed.c
    for section in eh_frame debug_info debug_abbrev debug_str debug_line_str debug_rnglists \
        debug_addr debug_ranges debug_line debug_str_offsets; do
        : > "$work/$section"
        i686-w64-mingw32-objcopy --dump-section ".$section=$work/$section" "$exe" \
            "$work/unchanged.exe" 2>/dev/null || true
    done
    cp "$work/eh_frame" "$corpus/eh_frame_dwarf$version"
    "$report_tables" "$exe" "$work/line" "$work/line_str" "$index_corpus/seed_dwarf$version"
    /usr/bin/python3 - "$work" "$corpus/sections_dwarf$version" <<'PYTHON'
import struct, sys
work, out = sys.argv[1:3]
names = ["debug_info", "debug_abbrev", "debug_str", "debug_line_str", "debug_rnglists",
         "debug_addr", "debug_ranges", "debug_line", "debug_str_offsets"]
data = b""
for name in names:
    section = open(f"{work}/{name}", "rb").read()
    data += struct.pack("<H", len(section)) + section
open(out, "wb").write(data)
PYTHON
done
/usr/bin/python3 - "$corpus/eh_frame_realigned" <<'PYTHON'
import struct, sys
# A CIE "zR" (pc-relative sdata4) with GCC's initial rules, and an FDE whose rules are those of
# a realigned main: CFA ecx+0, then ebp, edi, esi, ebx saved at ebp-relative addresses, then the
# CFA at [ebp-16].
cie = b"\0\0\0\0" + bytes([1]) + b"zR\0" + bytes([1, 0x7c, 8, 1, 0x1b, 0x0c, 4, 4, 0x88, 1, 0, 0])
program = bytes([0x44, 0x0c, 1, 0, 0x4b, 0x10, 5, 2, 0x75, 0, 0x46, 0x10, 7, 2, 0x75, 0x7c,
                 0x10, 6, 2, 0x75, 0x78, 0x10, 3, 2, 0x75, 0x74, 0x43, 0x0f, 3, 0x75, 0x70, 6,
                 0x4a, 0x0a, 0xc1, 0x0c, 1, 0, 0x41, 0x0b, 0, 0])
entries = struct.pack("<I", len(cie)) + cie
fde_offset = len(entries)
body = struct.pack("<I", fde_offset + 4) + struct.pack("<iI", -0x1000, 0x40) + b"\0" + program
entries += struct.pack("<I", len(body)) + body + b"\0\0\0\0"
open(sys.argv[1], "wb").write(entries)
PYTHON
# A piece of the launcher's own index (the first runs of inlined code, with their calls and
# names), when the Windows tree has built it; the whole one is far above the fuzzer's length.
launcher=../../../dist/InsurLauncher.exe
if [[ -f $launcher ]]; then
    i686-w64-mingw32-objcopy --dump-section ".debug_inlined=$work/launcher_index" "$launcher" \
        "$work/unchanged.exe"
    /usr/bin/python3 - "$work/launcher_index" "$index_corpus/launcher_part" <<'PYTHON'
import sys
data = open(sys.argv[1], "rb").read()
at = 4
def uleb():
    global at
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if byte < 0x80:
            return value
names = []
for _ in range(uleb()):
    shared, rest = uleb(), uleb()
    name = (names[-1][0][:shared] if names else b"") + data[at:at + rest]
    at += rest
    names.append((name, uleb(), uleb()))
calls = [(uleb(), uleb(), uleb(), uleb()) for _ in range(uleb())]
calls = [(n, i - back if back else None, f, l) for i, (n, back, f, l) in enumerate(calls)]
runs = []
start = 0
for _ in range(uleb()):
    start += uleb()
    runs.append((start, uleb()))
runs = runs[:40]
used = set()
for _, call in runs:
    call = call - 1 if call else None
    while call is not None:
        used.add(call)
        call = calls[call][1]
call_ids = {old: new for new, old in enumerate(sorted(used))}
name_ids = {old: new for new, old in enumerate(sorted({calls[c][0] for c in used}))}
def put(value):
    out = bytearray()
    while True:
        byte = value & 0x7f
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)
out = bytearray(b"INL\x01") + put(len(name_ids))
previous = b""
for old in sorted(name_ids):
    name, file, line = names[old]
    shared = 0
    while shared < min(len(name), len(previous)) and name[shared] == previous[shared]:
        shared += 1
    out += put(shared) + put(len(name) - shared) + name[shared:] + put(file) + put(line)
    previous = name
out += put(len(call_ids))
for old in sorted(call_ids):
    name, outer, file, line = calls[old]
    new = call_ids[old]
    out += put(name_ids[name]) + put(new - call_ids[outer] if outer is not None else 0)
    out += put(file) + put(line)
out += put(len(runs))
previous = 0
for start, call in runs:
    out += put(start - previous) + put(call_ids[call - 1] + 1 if call else 0)
    previous = start
open(sys.argv[2], "wb").write(out)
PYTHON
fi
ls -l "$corpus" "$index_corpus"
