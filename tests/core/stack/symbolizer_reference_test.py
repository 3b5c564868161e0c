#!/usr/bin/python3
"""The core's symbol readers against the binary utilities, on the shipped InsurLauncher.exe.

Usage: symbolizer_reference_test.py SYMBOLS_DUMP SHIPPED_EXE DEBUG_EXE

SHIPPED_EXE is the executable as shipped (only function symbols, boundary symbols, the line
table and the index of inlined calls left, both tables derived by the build); DEBUG_EXE is the
same link before the strip, with all its debug information. The symbolizer reads the shipped
file; nm reads the same file; addr2line needs .debug_info to find line tables at all, so it
reads the debug copy, whose code is checked to be the same.

What addr2line prints is taken as it is, with these known ways of BFD on i386 PE, each counted:
- it strips the COFF leading underscore from names taken from DWARF as well, so "_ZN5crash..."
  arrives as "ZN5crash..." and stays mangled; the test puts the underscore back and demangles;
- for C functions, and where a DWARF name has no linkage name, it prints the plain name
  ("Save" for "crash::(anonymous namespace)::Save(...)"); those compare by unqualified name;
- it knows no function in padding after a function's last instruction or in code without
  DWARF ("??"), where the symbol table still has the function before it: not compared;
- it starts DWARF 5 sequences with file 0 instead of file 1 (the standard's initial value), so
  it names the unit's main file where the line table names another; where only the file
  differs, objdump's own line-table decoder (--dwarf=decodedline) decides;
- an address in an inlined call is the inlined function's for addr2line; the symbol table knows
  the function the code lies in, which is addr2line's outermost one (-i).
"""
import bisect
import collections
import os
import re
import subprocess
import sys
import unittest

import pefile

DUMP = SHIPPED = DEBUG = None
TOOLS = "i686-w64-mingw32-"
SWEEP_STEP = 7


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=True).stdout


def section_name(section):
    """The section's name, a long one ("/4") read from the COFF string table."""
    name = section.Name.rstrip(b"\0").decode()
    if not name.startswith("/"):
        return name
    pe = section.pe
    strings = pe.FILE_HEADER.PointerToSymbolTable + pe.FILE_HEADER.NumberOfSymbols * 18
    text = pe.__data__[strings + int(name[1:]):]
    return text[:text.index(b"\0")].decode()


def code_sections(pe):
    return [s for s in pe.sections if s.Characteristics & 0x20000020]


def dump_functions():
    """(rva, size, stored name, shown name) for each function, in the symbolizer's order."""
    rows = []
    for line in run(DUMP, SHIPPED, "functions").splitlines():
        rva, size, stored, shown = line.split("\t")
        rows.append((int(rva, 16), int(size, 16), stored, shown))
    return rows


def dump_describe(rvas):
    described = {}
    for line in run(DUMP, SHIPPED, "describe", stdin="".join(f"{r:x}\n" for r in rvas)).splitlines():
        rva, function, offset, unit, source_line, distance = line.split("\t")
        none = lambda v: None if v == "-" else v
        described[int(rva, 16)] = (none(function), none(offset) and int(offset), none(unit),
                                   none(source_line) and int(source_line),
                                   none(distance) and int(distance))
    return described


def addr2line(base, rvas, exe=None):
    """rva -> [(function, file, line)], innermost first; file/line None when unknown. Reads
    `exe`, by default the debug copy."""
    out = run(TOOLS + "addr2line", "-a", "-p", "-f", "-C", "-i", "-e", exe or DEBUG,
              stdin="".join(f"0x{base + r:x}\n" for r in rvas))
    chains = {}
    current = None
    for line in out.splitlines():
        inlined = line.startswith(" (inlined by) ")
        if inlined:
            text = line[len(" (inlined by) "):]
        else:
            address, text = line.split(": ", 1)
            current = int(address, 16) - base
            chains[current] = []
        function, _, location = text.rpartition(" at ")
        if not _:
            function, location = text.split(" ", 1)
        location = location.split(" (discriminator ")[0]
        path, _, number = location.rpartition(":")
        known = number.isdigit() and number != "0"
        chains[current].append((function, path if known else None, int(number) if known else None))
    return chains


def decoded_lines(exe=None):
    """objdump's own decoder on `exe` (by default the debug copy): (sorted addresses,
    address -> (base name, line) of the last row there)."""
    rows = {}
    row = re.compile(r"^(\S+)\s+(\d+)\s+0x([0-9a-f]+)")
    for line in run(TOOLS + "objdump", "--dwarf=decodedline", exe or DEBUG).splitlines():
        match = row.match(line)
        if match:
            rows[int(match.group(3), 16)] = (match.group(1), int(match.group(2)))
    addresses = sorted(rows)
    return addresses, rows


def demangle_all(names):
    names = sorted(set(names))
    if not names:
        return {}
    out = run(TOOLS + "c++filt", "--no-strip-underscore", stdin="".join(n + "\n" for n in names)).splitlines()
    return dict(zip(names, out))


def without_clones(name):
    """Without the suffixes of the compiler's copies: " [clone .cold]" and, in C, ".part.0"."""
    name = re.sub(r"( \[clone [^\]]*\])+$", "", name)
    return re.sub(r"(\.(cold|part|isra|constprop|lto_priv)(\.\d+)?)+$", "", name)


def unqualified(name):
    """'a::b<T>::f<U>(int) const' -> 'f': the last name component, without template arguments
    and parameters."""
    name = re.sub(r"@\d+$", "", without_clones(name))
    name = re.sub(r"( const| volatile| &&| &)+$", "", name)
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    depth = 0
    start = 0
    for i, c in enumerate(name):
        if c in "<({":
            depth += 1
        elif c in ">)}" and depth > 0:
            depth -= 1
        elif depth == 0 and name.startswith("::", i):
            start = i + 2
    name = name[start:]
    if name.endswith(">") and not name.startswith("operator"):
        name = name[:name.index("<")]
    return name


class ShippedSymbols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shipped = pefile.PE(SHIPPED, fast_load=True)
        cls.debug = pefile.PE(DEBUG, fast_load=True)
        cls.base = cls.shipped.OPTIONAL_HEADER.ImageBase
        cls.functions = dump_functions()

    def test_keeps_only_the_line_table_and_code_symbols(self):
        names = [section_name(s) for s in self.shipped.sections]
        self.assertEqual(sorted(n for n in names if n.startswith(".debug")),
                         [".debug_inlined", ".debug_line", ".debug_line_str"])
        # The loader maps every section, debug ones too, and refuses gaps between them.
        alignment = self.shipped.OPTIONAL_HEADER.SectionAlignment
        end = None
        for s in self.shipped.sections:
            if end is not None:
                self.assertEqual(s.VirtualAddress, end, section_name(s))
            end = s.VirtualAddress + -(-max(s.Misc_VirtualSize, 1) // alignment) * alignment
        self.assertEqual(self.shipped.OPTIONAL_HEADER.SizeOfImage, end)

        kinds = collections.Counter()
        defined = set()
        undefined = set()
        for line in run(TOOLS + "nm", SHIPPED).splitlines():
            kind, name = line.split()[-2:]
            kinds[kind] += 1
            (undefined if kind == "U" else defined).add(name)
        self.assertLessEqual(set(kinds), {"T", "t", "U"})
        # Undefined copies come along only with a kept name of the same spelling.
        self.assertLessEqual(undefined, defined)
        print(f"\nshipped symbols: {dict(kinds)}; file {os.path.getsize(SHIPPED)} bytes, "
              f"{os.path.getsize(DEBUG)} before the strip", file=sys.stderr)

    def test_code_is_the_debug_copys_code(self):
        self.assertEqual(self.debug.OPTIONAL_HEADER.ImageBase, self.base)
        debug_sections = {section_name(s): s for s in self.debug.sections}
        for s in self.shipped.sections:
            name = section_name(s)
            if name.startswith(".debug"):
                continue
            with self.subTest(section=name):
                other = debug_sections[name]
                self.assertEqual(s.VirtualAddress, other.VirtualAddress)
                self.assertEqual(s.get_data(), other.get_data())

    def test_functions_and_extents_agree_with_nm(self):
        # nm -n: every symbol in address order; a function runs to the next address nm lists
        # after its own, or to its section's end.
        listed = []
        for raw, shown in zip(run(TOOLS + "nm", "-n", SHIPPED).splitlines(),
                              run(TOOLS + "nm", "-n", "-C", SHIPPED).splitlines()):
            if raw[9:11] in ("T ", "t "):
                listed.append((int(raw[:8], 16) - self.base, raw[11:], shown[11:]))
        starts = sorted({rva for rva, _, _ in listed})
        section_ends = [(s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize)
                        for s in code_sections(self.shipped)]

        def extent(rva):
            end = next(e for b, e in section_ends if b <= rva < e)
            following = bisect.bisect_right(starts, rva)
            return min(end, starts[following]) - rva if following < len(starts) else end - rva

        mine = collections.Counter((rva, stored, shown) for rva, _, stored, shown in self.functions)
        theirs = collections.Counter(listed)
        boundaries = theirs - mine
        self.assertFalse(mine - theirs, "functions that nm does not list")
        # What nm lists beyond the functions are the boundary symbols.
        self.assertTrue(all(stored.startswith(".") for _, stored, _ in boundaries), boundaries)
        for rva, size, stored, shown in self.functions:
            self.assertEqual(size, extent(rva), f"{shown} at {rva:#x}")
        print(f"\nnm: {len(self.functions)} functions agree in address, name, demangled name "
              f"and extent; {sum(boundaries.values())} boundary symbols", file=sys.stderr)
        self.assertGreater(len(self.functions), 1000)

    def test_sweep_agrees_with_addr2line(self):
        text = [s for s in self.shipped.sections if section_name(s) == ".text"][0]
        rvas = set(range(text.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize,
                         SWEEP_STEP))
        rvas.update(rva for rva, _, _, _ in self.functions)
        rvas = sorted(rvas)
        mine = dump_describe(rvas)
        theirs = addr2line(self.base, rvas)
        fixed = demangle_all("_" + chain[-1][0] for chain in theirs.values()
                             if chain[-1][0].startswith("Z"))
        decoded_addresses, decoded = decoded_lines()
        aliases = collections.defaultdict(set)
        for rva, _, _, shown in self.functions:
            # The symbolizer names a stdcall function as a debugger does, without "@N".
            aliases[rva].add(re.sub(r"@\d+$", "", shown))

        counts = collections.Counter()
        failures = []

        def fail(rva, what):
            failures.append(f"{rva:#x}: {what}: mine {mine[rva]}, addr2line {theirs[rva]}")

        for rva in rvas:
            function, offset, unit, line, distance = mine[rva]
            chain = theirs[rva]
            reference = chain[-1][0]
            # Function.
            if reference == "??":
                counts["function: no reference (padding or code without DWARF)"] += 1
            elif function is None:
                fail(rva, "no function")
            else:
                # Put back the underscore BFD took, and demangle what that makes mangled.
                names = {reference, "_" + reference, fixed.get("_" + reference)} - {None}
                short = {unqualified(n) for n in names}
                # Of symbols at one address the symbolizer names the external one; DWARF knows
                # the function by the name it was defined with.
                mine_names = aliases.get(rva - (offset or 0), set()) | {function}
                if any(n in names or without_clones(n) in names for n in mine_names):
                    counts["function: same name"] += 1
                elif any(unqualified(n) in short | {"_" + n for n in short} for n in mine_names):
                    counts["function: same unqualified name"] += 1
                else:
                    fail(rva, "function differs")
            if function is not None and function not in aliases.get(rva - offset, ()):
                fail(rva, "the offset does not lead to the function's start")
            # Unit and line, from the innermost entry.
            _, path, number = chain[0]
            if number is None or line is None:
                if number is not None or line is not None:
                    fail(rva, "line known to one side only")
                else:
                    counts["line: unknown to both"] += 1
                continue
            if number != line:
                fail(rva, "line differs")
            elif path == unit:
                counts["line: same file and line"] += 1
            else:
                at = bisect.bisect_right(decoded_addresses, self.base + rva) - 1
                if at >= 0 and decoded[decoded_addresses[at]] == (os.path.basename(unit), line):
                    counts["line: same line, file as objdump decodes it (BFD's file 0)"] += 1
                else:
                    fail(rva, "file differs")
            # The distance from the function's first line.
            if distance is not None:
                start = rva - offset
                first = theirs[start][0]
                if first[2] is None or line - first[2] != distance:
                    fail(rva, f"distance differs from the start's line {first}")
                else:
                    counts["distance: agrees"] += 1

        summary = "\n".join(f"  {n:6d}  {what}" for what, n in sorted(counts.items()))
        print(f"\naddr2line sweep over {len(rvas)} addresses (every {SWEEP_STEP}th byte of .text "
              f"and every function start):\n{summary}\n  {len(failures):6d}  disagreements",
              file=sys.stderr)
        self.assertEqual(failures[:20], [])
        self.assertGreater(counts["function: same name"], len(rvas) // 4)
        self.assertGreater(counts["line: same file and line"], len(rvas) // 4)


if __name__ == "__main__":
    DUMP, SHIPPED, DEBUG = sys.argv[1:4]
    for path in (SHIPPED, DEBUG):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build the windows preset first (scripts/build.sh windows)")
    unittest.main(argv=sys.argv[:1], verbosity=2)
