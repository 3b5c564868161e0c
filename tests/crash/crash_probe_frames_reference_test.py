#!/usr/bin/python3
"""Every frame of the probe's own code in a worker thread's report against addr2line.

Usage: crash_probe_frames_reference_test.py REPORT FIRST_FRAMES PROBE_EXE
                                             [--with EXE CHAIN_REPORT...]...

REPORT is the report crash_probe_test saved from a worker thread's failure ("thread" mode);
FIRST_FRAMES its list of every probe mode's expected first frame and the address the mode's
report gives for it ("mode<TAB>function<TAB>address" lines), checked against addr2line too (or,
for the run-time's code, which has no DWARF, against the symbol nm gives);
PROBE_EXE the probe as linked, with its .debug_info (addr2line finds line tables only through
it). For each frame in crash_probe.exe (its call-stack lines with one address: the functions
inlined there, innermost first, then the function the code lies in), addr2line -f -C -i at the
same address (less 1 for a return address, as the report looks up the call's line) must give
the same chain: as many entries, each with the same function, unit and line. What addr2line prints
is taken with the known ways of BFD on i386 PE (docs/platform.md): C++ names arrive without
their leading underscore and stay mangled, so the underscore is put back and they are
demangled; a name from DWARF without a linkage name comes unqualified ("ReadNull"), and is
compared with the report's unqualified name; a stdcall "@N" is not compared; a C name that
begins with an underscore comes with one less. Each CHAIN_REPORT (the reports of the modes whose
whole chains crash_probe_test checks: a call through a bad pointer, frames without frame
pointers, a failure in an inlined function, threads waiting in Sleep) has its frames checked
alike, against the EXE given before it (the probe, or the probe built without frame pointers).
"""
import re
import subprocess
import sys
import unittest

import pefile

REPORT = FIRST_FRAMES = PROBE = None
CHAIN_REPORTS = []  # (exe, report)
TOOLS = "i686-w64-mingw32-"
FRAME = re.compile(
    r"^  (?P<address>[0-9A-F]{8}) \+[0-9A-F]+ +crash_probe\.exe +(?P<unit>\S+) +(?P<line>\d+)"
    r"(?: +[+-]\d+)? +(?P<function>.+)$")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def demangle(name):
    if name.startswith("Z"):
        name = "_" + name
    return run(TOOLS + "c++filt", "-n", name).strip()


def comparable(name, reference):
    """`name` as far as `reference` can tell it: without a stdcall "@N", and only the
    unqualified name when the reference is a plain name (DWARF without a linkage name)."""
    name = re.sub(r"@\d+$", "", name)
    if "(" in re.sub(r"@\d+$", "", reference):
        return name
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    return name.split("::")[-1]


def symbol_at(probe, address):
    """The function that nm -C finds at `address`: the last one starting at or before it (the
    run-time's code comes without DWARF, which addr2line needs to name a function)."""
    best = None
    for line in run(TOOLS + "nm", "-C", "--defined-only", probe).splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in "Tt" and not fields[2].startswith("."):
            start = int(fields[0], 16)
            if start <= address and (best is None or start > best[0]):
                best = (start, fields[2])
    return best[1] if best else "??"


def sections(report):
    """{title: [lines]} for every section of the report."""
    result, title = {}, None
    for line in report.split("\r\n"):
        if line.endswith(":") and not line.startswith(" ") and len(line) > 1 and \
                not line.startswith(">>") and (len(line) != 20 or line[18] != " "):
            title = line[:-1]
            result[title] = []
        elif title is not None:
            result[title].append(line)
    return result


class ProbeFrames(unittest.TestCase):
    def check_frames(self, path, probe=None):
        """Compares every frame of the probe's code in the report at `path` with addr2line on
        `probe`; gives the number of frames compared, of entries of functions inlined in them
        and of thread sections."""
        probe = probe or PROBE
        with open(path, "rb") as f:
            report = f.read().decode("utf-8")
        image = pefile.PE(probe, fast_load=True)
        base = image.OPTIONAL_HEADER.ImageBase
        size = image.OPTIONAL_HEADER.SizeOfImage
        threads = {t: lines for t, lines in sections(report).items() if t.endswith(")")}
        compared = inlined = 0
        for title, lines in threads.items():
            # The thread's frames: runs of entries with one address, with the index of the
            # frame in the stack (the first one's address is no return address).
            frames = []
            for line in lines:
                if not re.match(r"^  [0-9A-F]{8} ", line):
                    continue
                frame = FRAME.match(line)
                if frames and frames[-1][1] == line[2:10]:
                    frames[-1][2].append(frame)
                else:
                    frames.append((len(frames), line[2:10], [frame]))
            for index, address_text, entries in frames:
                if None in entries:
                    continue  # not the probe's code, or no function known
                with self.subTest(report=path, thread=title,
                                  frame=[e.group(0).strip() for e in entries]):
                    address = int(address_text, 16)
                    self.assertTrue(base <= address < base + size, "loaded at its own base")
                    lookup = address - 1 if index > 0 else address
                    out = run(TOOLS + "addr2line", "-f", "-C", "-i", "-e", probe,
                              hex(lookup)).splitlines()
                    self.assertGreaterEqual(len(out), 2, out)
                    chain = list(zip(out[0::2], out[1::2]))
                    self.assertEqual(len(entries), len(chain), out)
                    for entry, (function, place_text) in zip(entries, chain):
                        self.assertNotEqual(function, "??", out)
                        place = re.match(r"(.*):(\d+)", place_text.split(" (")[0])
                        self.assertIsNotNone(place, place_text)
                        self.assertEqual(entry["unit"], re.split(r"[\\/]", place[1])[-1])
                        self.assertEqual(int(entry["line"]), int(place[2]))
                        reference = demangle(function)
                        if function.startswith("_") and "(" not in reference:
                            # A C name that began with an underscore lost one with -C
                            # ("__tmainCRTStartup" comes as "_tmainCRTStartup").
                            reference = "_" + reference
                        self.assertEqual(comparable(entry["function"], reference),
                                         comparable(reference, reference))
                    compared += 1
                    inlined += len(entries) - 1
        return compared, inlined, len(threads)

    def test_frames_agree_with_addr2line(self):
        compared, _, threads = self.check_frames(REPORT)
        self.assertGreaterEqual(threads, 3, "failing, main and idle threads")
        # ReadNull and FailingThread, the main thread's wait and wWinMain, the idle thread.
        self.assertGreaterEqual(compared, 5)

    def test_the_walks_frames_agree_with_addr2line(self):
        self.assertTrue(CHAIN_REPORTS, "the reports of the walk's modes")
        inlined_in_the_inline_mode = {}
        for probe, path in CHAIN_REPORTS:
            with self.subTest(report=path):
                compared, inlined, _ = self.check_frames(path, probe)
                # At least the failing function's caller and wWinMain (or the thread's own
                # function) in each.
                self.assertGreaterEqual(compared, 2)
                if path.endswith("_chain_inline.txt"):
                    inlined_in_the_inline_mode[probe] = inlined
        # Each build's inline mode fails inside an inlined function.
        self.assertEqual(len(inlined_in_the_inline_mode), 2, CHAIN_REPORTS)
        for probe, inlined in inlined_in_the_inline_mode.items():
            self.assertGreaterEqual(inlined, 1, probe)

    def test_every_modes_first_frame_is_the_function_it_names(self):
        with open(FIRST_FRAMES, encoding="utf-8") as f:
            rows = [line.split("\t") for line in f.read().splitlines() if line]
        self.assertGreaterEqual(len(rows), 10, "the probe's modes")
        checked = 0
        for mode, expected, address in rows:
            if expected in ("(no module)", "RaiseException", "abort"):
                continue  # outside the probe's code
            with self.subTest(mode=mode):
                out = run(TOOLS + "addr2line", "-f", "-C", "-i", "-e", PROBE,
                          "0x" + address).splitlines()
                self.assertGreaterEqual(len(out), 2, out)
                outermost = demangle(out[-2]) if out[-2] != "??" else \
                    symbol_at(PROBE, int(address, 16))
                self.assertIn(comparable(expected, outermost), comparable(outermost, outermost),
                              out)
                checked += 1
        self.assertGreaterEqual(checked, 10)


if __name__ == "__main__":
    REPORT, FIRST_FRAMES, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    exe = None
    for arg in sys.argv[4:]:
        if exe == "--with":
            exe = arg
        elif arg == "--with":
            exe = arg
        else:
            CHAIN_REPORTS.append((exe, arg))
    unittest.main(argv=sys.argv[:1], verbosity=2)
