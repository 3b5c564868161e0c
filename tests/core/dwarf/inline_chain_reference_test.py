#!/usr/bin/python3
"""The call-stack entries of inlined code, from the shipped InsurLauncher.exe, against addr2line.

Usage: inline_chain_reference_test.py SYMBOLS_DUMP SHIPPED_EXE DEBUG_EXE

The symbolizer reads the shipped file, whose line table and index of inlined calls the build
derived from the debug copy's DWARF; addr2line -f -i -C reads the debug copy (the same link, see
symbolizer_reference_test.py). For a sweep of addresses, every entry of the chain agrees: the
functions, innermost first, with their units and lines. The known ways of BFD that
symbolizer_reference_test.py lists are handled as there, and counted; in an inlined entry the
plain name BFD prints for a function without a linkage name compares by unqualified name too.

objdump's line-table decoder (--dwarf=decodedline) also reads the shipped file's re-encoded line
table: it agrees with the debug copy's table at every swept address.
"""
import bisect
import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stack"))
import symbolizer_reference_test as reference  # noqa: E402

import pefile  # noqa: E402

# Every STEPth byte of .text, and in inlined code the first and last byte of each run of one
# chain.
STEP = 11


def dump_chains(rvas):
    chains = {}
    current = None
    none = lambda v: None if v == "-" else v
    out = reference.run(reference.DUMP, reference.SHIPPED, "chain",
                        stdin="".join(f"{r:x}\n" for r in rvas))
    for line in out.splitlines():
        if line.startswith("@ "):
            current = int(line[2:], 16)
            chains[current] = []
            continue
        function, offset, unit, number, distance, inlined = line.split("\t")
        chains[current].append((none(function), none(offset) and int(offset), none(unit),
                                none(number) and int(number), none(distance) and int(distance),
                                inlined == "inlined"))
    return chains


class InlineChains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shipped = pefile.PE(reference.SHIPPED, fast_load=True)
        cls.base = cls.shipped.OPTIONAL_HEADER.ImageBase
        cls.text = [s for s in cls.shipped.sections if reference.section_name(s) == ".text"][0]
        cls.functions = reference.dump_functions()

    def sweep(self):
        start = self.text.VirtualAddress
        end = start + self.text.Misc_VirtualSize
        rvas = set(range(start, end, STEP))
        rvas.update(rva for rva, _, _, _ in self.functions)
        # Where the chain changes: a dense, cheap pass of the shipped file's own index finds the
        # runs; their first and last bytes join the sweep.
        dense = dump_chains(range(start, end, 3))
        previous = None
        for rva in sorted(dense):
            key = tuple(e[0] for e in dense[rva])
            if key != previous:
                rvas.update(r for r in (rva - 1, rva, rva + 1, rva + 2) if start <= r < end)
                previous = key
        return sorted(rvas)

    def test_chains_agree_with_addr2line(self):
        rvas = self.sweep()
        mine = dump_chains(rvas)
        theirs = reference.addr2line(self.base, rvas)
        fixed = reference.demangle_all("_" + entry[0] for chain in theirs.values()
                                       for entry in chain if entry[0].startswith("Z"))
        decoded_addresses, decoded = reference.decoded_lines()
        aliases = collections.defaultdict(set)
        for rva, _, _, shown in self.functions:
            aliases[rva].add(reference.re.sub(r"@\d+$", "", shown))

        counts = collections.Counter()
        failures = []

        def fail(rva, what):
            failures.append(f"{rva:#x}: {what}: mine {mine[rva]}, addr2line {theirs[rva]}")

        def same_name(function, reference_name, alternatives=()):
            names = {reference_name, "_" + reference_name, fixed.get("_" + reference_name)} - {None}
            candidates = set(alternatives) | {function}
            if any(n in names or reference.without_clones(n) in names for n in candidates):
                return "same name"
            short = {reference.unqualified(n) for n in names}
            if any(reference.unqualified(n) in short | {"_" + n for n in short}
                   for n in candidates):
                return "same unqualified name"
            return None

        for rva in rvas:
            chain = mine[rva]
            other = theirs[rva]
            if other[-1][0] == "??":
                counts["no reference (padding or code without DWARF)"] += 1
                continue
            if len(chain) != len(other):
                fail(rva, "chains of different lengths")
                continue
            counts[f"chain of {min(len(chain), 4)}{'+' if len(chain) >= 4 else ''} entries"] += 1
            offsets = {entry[1] for entry in chain}
            if len(offsets) != 1:
                fail(rva, "entries of one address with different offsets")
            for depth, ((function, offset, unit, line, distance, inlined),
                        (name, path, number)) in enumerate(zip(chain, other)):
                outermost = depth == len(chain) - 1
                if inlined == outermost:
                    fail(rva, f"entry {depth} marked inlined wrongly")
                if function is None:
                    fail(rva, f"entry {depth} has no function")
                    continue
                alternatives = aliases.get(rva - (offset or 0), set()) if outermost else ()
                verdict = same_name(function, name, alternatives)
                if verdict is None:
                    fail(rva, f"entry {depth}: function differs")
                else:
                    counts[f"function: {verdict}"] += 1
                if number is None or line is None:
                    if number is not None or line is not None:
                        fail(rva, f"entry {depth}: line known to one side only")
                    else:
                        counts["line: unknown to both"] += 1
                    continue
                if number != line:
                    fail(rva, f"entry {depth}: line differs")
                elif path == unit:
                    counts["line: same file and line"] += 1
                elif depth == 0:
                    at = bisect.bisect_right(decoded_addresses, self.base + rva) - 1
                    if at >= 0 and decoded[decoded_addresses[at]] == (os.path.basename(unit), line):
                        counts["line: same line, file as objdump decodes it (BFD's file 0)"] += 1
                    else:
                        fail(rva, f"entry {depth}: file differs")
                else:
                    fail(rva, f"entry {depth}: call file differs")
                if outermost and distance is not None:
                    first = theirs.get(rva - offset, [(None, None, None)])[0]
                    if first[2] is None or line - first[2] != distance:
                        fail(rva, f"distance differs from the start's line {first}")
                    else:
                        counts["outermost distance: agrees"] += 1

        summary = "\n".join(f"  {n:6d}  {what}" for what, n in sorted(counts.items()))
        print(f"\naddr2line -i over {len(rvas)} addresses (every {STEP}th byte of .text, every "
              f"function start, the edges of every run of one chain):\n{summary}\n"
              f"  {len(failures):6d}  disagreements", file=sys.stderr)
        self.assertEqual(failures[:20], [])
        inlined = sum(n for what, n in counts.items() if what.startswith("chain of ")
                      and not what.startswith("chain of 1 "))
        self.assertGreater(inlined, len(rvas) // 4)

    def test_objdump_decodes_the_shipped_line_table_as_the_debug_copys(self):
        start = self.text.VirtualAddress
        rvas = range(start, start + self.text.Misc_VirtualSize, 5)
        mine_addresses, mine = reference.decoded_lines(reference.SHIPPED)
        their_addresses, theirs = reference.decoded_lines(reference.DEBUG)

        def at(addresses, rows, address):
            i = bisect.bisect_right(addresses, address) - 1
            return rows[addresses[i]] if i >= 0 else None

        differ = [rva for rva in rvas
                  if at(mine_addresses, mine, self.base + rva)
                  != at(their_addresses, theirs, self.base + rva)]
        print(f"\nobjdump --dwarf=decodedline: {len(mine)} rows shipped, {len(theirs)} in the "
              f"debug copy; {len(rvas)} addresses compared, {len(differ)} differ",
              file=sys.stderr)
        self.assertEqual([f"{rva:#x}" for rva in differ[:20]], [])
        self.assertGreater(len(mine), 10000)


if __name__ == "__main__":
    reference.DUMP, reference.SHIPPED, reference.DEBUG = sys.argv[1:4]
    for path in (reference.SHIPPED, reference.DEBUG):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build the windows preset first (scripts/build.sh windows)")
    unittest.main(argv=sys.argv[:1], verbosity=2)
