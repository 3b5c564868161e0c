#!/usr/bin/env bash
# Rebuilds the seed corpus of symbols_fuzz: seed.c linked without run-time into tiny
# executables, cut down by the build's own strip step as the shipped program is (function
# symbols, a boundary symbol, the line table), with DWARF 5 and DWARF 4, plus a bare line table
# and copies with corrupt headers.
# Usage: tests/fuzz/symbols_seeds/make_seeds.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
corpus=../corpus/symbols_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus"

for version in 5 4; do
    exe=$work/program_dwarf$version.exe
    # Small file and section alignment keep the file under the fuzzer's 4096-byte inputs.
    i686-w64-mingw32-gcc -g -gdwarf-$version -O1 -fno-asynchronous-unwind-tables -fno-ident \
        -nostdlib -nostartfiles -Wl,-e,_start@0 -Wl,--file-alignment,0x20 \
        -Wl,--section-alignment,0x20 -Wl,--disable-dynamicbase -Wl,--no-insert-timestamp \
        -o "$exe" seed.c
    cmake -DOBJDUMP=i686-w64-mingw32-objdump -DOBJCOPY=i686-w64-mingw32-objcopy -DFILE="$exe" \
        -DDEBUG_COPY="$work/debug/$(basename "$exe")" -P ../../../cmake/keep_report_symbols.cmake
    cp "$exe" "$corpus/"
done

i686-w64-mingw32-objcopy --dump-section .debug_line="$corpus/line_table_dwarf5" \
    "$work/program_dwarf5.exe" "$work/unchanged.exe"

# Header fields set to what no linker writes.
/usr/bin/python3 - "$corpus" <<'EOF'
import struct, sys
corpus = sys.argv[1]
good = bytearray(open(f"{corpus}/program_dwarf5.exe", "rb").read())
pe = struct.unpack_from("<I", good, 0x3c)[0]
symbols, count = struct.unpack_from("<II", good, pe + 12)

def write(name, data):
    open(f"{corpus}/{name}", "wb").write(bytes(data))

huge_sections = bytearray(good)
struct.pack_into("<H", huge_sections, pe + 6, 0xffff)
write("section_count_huge.exe", huge_sections)
write("symbol_table_cut.exe", good[:symbols + 18 * (count // 2) + 7])
huge_aux = bytearray(good)
huge_aux[symbols + 17] = 0xff
write("aux_count_huge.exe", huge_aux)
EOF
ls -l "$corpus"
