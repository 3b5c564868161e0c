#!/usr/bin/env bash
# Rebuilds the seed corpus of dwarf_fuzz: seed.c linked without run-time, with call-frame
# information, its .eh_frame as it stands, and its DWARF sections (DWARF 5 and 4) in the
# target's layout: .debug_info, .debug_abbrev, .debug_str, .debug_line_str, .debug_rnglists,
# .debug_addr, .debug_ranges, .debug_line, .debug_str_offsets, each after a 16-bit length.
# Usage: tests/fuzz/dwarf_seeds/make_seeds.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
corpus=../corpus/dwarf_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus"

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
ls -l "$corpus"
