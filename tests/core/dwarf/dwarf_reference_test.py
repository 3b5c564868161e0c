#!/usr/bin/python3
"""The core's call-frame and inline readers against the binary utilities.

Usage: dwarf_reference_test.py DWARF_DUMP EXE... [--frames-only DLL...]

Each EXE is an unstripped executable (all its debug information). For a sweep of its code:
- the row of the call-frame table (the CFA rule and the rules of the registers) agrees with
  objdump --dwarf=frames-interp, and addresses outside every FDE are outside for both;
- the inline chain (functions, units, lines, innermost first) agrees with addr2line -f -i -C.
Each DLL (Wine's own, which carry call-frame information but no DWARF) gets the first check.

What addr2line prints is taken as it is, with the known ways of BFD on i386 PE that
symbolizer_reference_test.py describes: it takes the COFF underscore off mangled DWARF names
("ZN5crash...", put back and demangled here), prints names without linkage name unqualified
(compared unqualified), and names file 0 of a DWARF 5 sequence where the line table starts with
file 1 (the innermost line's file is then checked against objdump's decoded line table).
"""
import bisect
import collections
import os
import re
import sys
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stack"))
from symbolizer_reference_test import (addr2line, decoded_lines, demangle_all, run,  # noqa: E402
                                       section_name, unqualified, without_clones)

DUMP = None
EXES = []
FRAMES_ONLY = []
TOOLS = "i686-w64-mingw32-"
FRAME_STEP = 3
INLINE_STEP = 5
REGS = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"]


def text_section(pe):
    return [s for s in pe.sections if section_name(s) == ".text"][0]


def objdump_frames(exe):
    """[(start, end, [(loc, cfa, {column: rule})])] per FDE, from objdump's interpreted table.
    Columns the table does not show are unspecified ("u")."""
    fdes = []
    fde = re.compile(r"^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+)")
    columns = None
    in_fde = False
    for line in run(TOOLS + "objdump", "--dwarf=frames-interp", exe).splitlines():
        match = fde.match(line)
        if match:
            fdes.append((int(match.group(1), 16), int(match.group(2), 16), []))
            columns = None
            in_fde = True
            continue
        if re.match(r"^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ (CIE|ZERO)", line):
            in_fde = False  # a CIE's own table: its rows are the initial ones of its FDEs
        if not in_fde:
            continue
        fields = line.split()
        if fields[:2] == ["LOC", "CFA"]:
            columns = ["eip" if c == "ra" else c for c in fields[2:]]
        elif columns is not None and len(fields) == len(columns) + 2 and \
                re.fullmatch(r"[0-9a-f]{8}", fields[0]):
            fdes[-1][2].append((int(fields[0], 16), fields[1], dict(zip(columns, fields[2:]))))
    return sorted(fdes)


def dump_frames(exe, addresses):
    rows = {}
    for line in run(DUMP, exe, "frames", stdin="".join(f"{a:x}\n" for a in addresses)).splitlines():
        fields = line.split("\t")
        address = int(fields[0], 16)
        if fields[1] in ("-", "!"):
            rows[address] = fields[1]
        else:
            rows[address] = (fields[1], dict(zip(REGS, fields[2:11])), int(fields[11]),
                             int(fields[12], 16), int(fields[13], 16))
    return rows


def dump_inline(exe, rvas):
    chains = {}
    current = None
    for line in run(DUMP, exe, "inline", stdin="".join(f"{r:x}\n" for r in rvas)).splitlines():
        if line.startswith("@ "):
            current = int(line[2:], 16)
            chains[current] = []
            continue
        function, unit, number = line.split("\t")
        chains[current].append((None if function == "-" else function,
                                None if unit == "-" else unit,
                                None if number == "-" else int(number)))
    return chains


def same_function(mine, theirs, fixed):
    """Whether my name is addr2line's, after putting back what BFD takes off."""
    if mine is None:
        return "unknown to both" if theirs == "??" else None
    names = {theirs, "_" + theirs, fixed.get("_" + theirs)} - {None}
    if mine in names or without_clones(mine) in names:
        return "same name"
    short = {unqualified(n) for n in names}
    if unqualified(mine) in short:
        return "same unqualified name"
    return None


class CallFrames(unittest.TestCase):
    def test_rows_agree_with_objdump(self):
        for exe in EXES + FRAMES_ONLY:
            with self.subTest(exe=os.path.basename(exe)):
                self.check_frames(exe)

    def check_frames(self, exe):
        pe = pefile.PE(exe, fast_load=True)
        base = pe.OPTIONAL_HEADER.ImageBase
        text = text_section(pe)
        fdes = objdump_frames(exe)
        addresses = set(range(base + text.VirtualAddress,
                              base + text.VirtualAddress + text.Misc_VirtualSize, FRAME_STEP))
        for start, end, rows in fdes:
            addresses.update((start, end - 1, end))
            for loc, _, _ in rows:
                addresses.update((loc - 1, loc))
        addresses = sorted(addresses)
        mine = dump_frames(exe, addresses)
        starts = [f[0] for f in fdes]
        counts = collections.Counter()
        failures = []
        for address in addresses:
            at = bisect.bisect_right(starts, address) - 1
            fde = fdes[at] if at >= 0 and address < fdes[at][1] else None
            got = mine[address]
            if fde is None:
                counts["outside every FDE"] += 1
                if got != "-":
                    failures.append(f"{address:#x}: outside every FDE for objdump, mine {got}")
                continue
            start, end, rows = fde
            if got in ("-", "!"):
                failures.append(f"{address:#x}: in FDE {start:#x}..{end:#x}, mine {got}")
                continue
            cfa, rules, column, fde_start, fde_end = got
            if (fde_start, fde_end) != (start, end):
                failures.append(f"{address:#x}: FDE {fde_start:#x}..{fde_end:#x}, objdump "
                                f"{start:#x}..{end:#x}")
                continue
            if not rows:
                counts["in an FDE without rules (all unspecified)"] += 1
                expected_cfa, expected = None, {}
            else:
                index = bisect.bisect_right([r[0] for r in rows], address) - 1
                _, expected_cfa, expected = rows[max(index, 0)]
            theirs = {reg: expected.get(reg, "u") for reg in REGS}
            if expected_cfa is not None and cfa != expected_cfa:
                failures.append(f"{address:#x}: CFA {cfa}, objdump {expected_cfa}")
            elif column != 8 or (rows and theirs != rules):
                failures.append(f"{address:#x}: rules {rules} (ra {column}), objdump {theirs}")
            else:
                counts["same CFA and rules"] += 1
                if cfa == "exp" or "exp" in rules.values():
                    counts["  of which with an expression"] += 1
        summary = "\n".join(f"  {n:7d}  {what}" for what, n in sorted(counts.items()))
        print(f"\n{os.path.basename(exe)}: {len(fdes)} FDEs, {len(addresses)} addresses:\n"
              f"{summary}\n  {len(failures):7d}  disagreements", file=sys.stderr)
        self.assertEqual(failures[:20], [])
        self.assertGreater(counts["same CFA and rules"], len(addresses) // 2)


class InlineChains(unittest.TestCase):
    def test_chains_agree_with_addr2line(self):
        for exe in EXES:
            with self.subTest(exe=os.path.basename(exe)):
                self.check_inline(exe)

    def check_inline(self, exe):
        pe = pefile.PE(exe, fast_load=True)
        base = pe.OPTIONAL_HEADER.ImageBase
        text = text_section(pe)
        rvas = list(range(text.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize,
                          INLINE_STEP))
        mine = dump_inline(exe, rvas)
        theirs = addr2line(base, rvas, exe)
        fixed = demangle_all("_" + f for chain in theirs.values() for f, _, _ in chain
                             if f.startswith("Z"))
        decoded_addresses, decoded = decoded_lines(exe)
        counts = collections.Counter()
        failures = []

        def fail(rva, what):
            failures.append(f"{rva:#x}: {what}: mine {mine[rva]}, addr2line {theirs[rva]}")

        for rva in rvas:
            chain = mine[rva]
            reference = theirs[rva]
            if reference[0][0] == "??":
                # Padding, or code without DWARF (the run-time's assembly routines).
                counts["no function for addr2line"] += 1
                if chain:
                    fail(rva, "a chain where addr2line knows no function")
                continue
            if len(chain) != len(reference):
                fail(rva, "chain length differs")
                continue
            counts[f"chains of {len(chain)}"] += 1
            for depth, ((function, unit, line), (name, path, number)) in \
                    enumerate(zip(chain, reference)):
                how = same_function(function, name, fixed)
                if not how:
                    fail(rva, f"function {depth} differs")
                    break
                counts[f"function: {how}"] += 1
                if (line is None) != (number is None):
                    fail(rva, f"line {depth} known to one side only")
                    break
                if line is None:
                    counts["line: unknown to both"] += 1
                    continue
                if line != number:
                    fail(rva, f"line {depth} differs")
                    break
                if unit == path:
                    counts["line: same file and line"] += 1
                    continue
                at = bisect.bisect_right(decoded_addresses, base + rva) - 1
                if depth == 0 and at >= 0 and \
                        decoded[decoded_addresses[at]] == (os.path.basename(unit), line):
                    counts["line: same line, file as objdump decodes it (BFD's file 0)"] += 1
                else:
                    fail(rva, f"file {depth} differs")
                    break
        summary = "\n".join(f"  {n:7d}  {what}" for what, n in sorted(counts.items()))
        print(f"\n{os.path.basename(exe)}: addr2line -i over {len(rvas)} addresses (every "
              f"{INLINE_STEP}th byte of .text):\n{summary}\n  {len(failures):7d}  disagreements",
              file=sys.stderr)
        self.assertEqual(failures[:20], [])
        inlined = sum(n for what, n in counts.items()
                      if what.startswith("chains of ") and what != "chains of 1")
        self.assertGreater(inlined, len(rvas) // 10, "too few inlined addresses to mean much")


if __name__ == "__main__":
    DUMP = sys.argv[1]
    EXES = sys.argv[2:]
    if "--frames-only" in EXES:
        FRAMES_ONLY = EXES[EXES.index("--frames-only") + 1:]
        EXES = EXES[:EXES.index("--frames-only")]
    for path in EXES + FRAMES_ONLY:
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build the windows preset first (scripts/build.sh windows)")
    unittest.main(argv=sys.argv[:1], verbosity=2)
