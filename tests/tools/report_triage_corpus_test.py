#!/usr/bin/python3
"""report-triage.exe over the reports that report_triage_corpus saved with the real reporter.

Usage: report_triage_corpus_test.py CORPUS WINE_RUN REPORT_TRIAGE_EXE PROBE_DEBUG_EXE CMAKE

CORPUS holds probe.txt and frameless.txt (the bug report files of two builds of the crash probe)
and manifest.tsv ("build<TAB>mode<TAB>callstack crc" per run). The test lays them out as users'
files would come in: each build's file, a file of notes with a report copied between them and a
report whose blank line was lost, a file cut short inside its last report, a binary file, a
UTF-16 copy; then checks the groups against a table, the warnings and the exit codes; and that a
report whose frames lost their names gets back, from the probe's debug copy, what addr2line -f -i
-C gives at the same addresses, while a report of the other build is left as it is; and that the
debug copy inside a ZIP that CMake's archive writer made (the writer of the release's cpack
packages) gives the same.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "crash"))
from crash_probe_frames_reference_test import comparable, demangle  # noqa: E402

CORPUS = WINE_RUN = TRIAGE = PROBE_DEBUG = CMAKE = None
TERMINATOR = b"\r\n\r\n"


def reports(content):
    """The reports of a file as (start, end) with their blank line, the file's order."""
    starts = [m.start() + 2 for m in re.finditer(rb"\r\ndate/time", content)]
    if content.startswith(b"date/time"):
        starts.insert(0, 0)
    spans = []
    for i, start in enumerate(starts):
        stop = starts[i + 1] if i + 1 < len(starts) else len(content)
        blank = content.find(TERMINATOR, start, stop)
        spans.append((start, blank + 4 if blank >= 0 else stop))
    return spans


def report_with_crc(content, crc):
    for start, end in reports(content):
        if b"callstack crc      : " + crc.encode() in content[start:end]:
            return content[start:end]
    raise AssertionError(f"no report with {crc}")


def triage(*args):
    result = subprocess.run([WINE_RUN, TRIAGE, *args], capture_output=True, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8", "replace")


def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def strip_names(report):
    """The report with each entry of the probe's code cut to its address and module offset, as a
    report whose symbols could not be read shows it; one entry per address."""
    lines, out, previous = report.split(b"\r\n"), [], None
    for line in lines:
        m = re.match(rb"^  ([0-9A-F]{8}) \+[0-9A-F]+ +crash_probe\.exe\b", line)
        if m:
            if m.group(1) == previous:
                continue
            previous = m.group(1)
            address = int(m.group(1), 16)
            line = b"  %08X +%08X crash_probe.exe" % (address, address - 0x400000)
        out.append(line)
    return b"\r\n".join(out)


class Corpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="insur-triage-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        with open(os.path.join(CORPUS, "manifest.tsv")) as f:
            cls.runs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        cls.crc = {(build, mode): crc for build, mode, crc in cls.runs}
        with open(os.path.join(CORPUS, "probe.txt"), "rb") as f:
            cls.probe = f.read()
        with open(os.path.join(CORPUS, "frameless.txt"), "rb") as f:
            cls.frameless = f.read()
        root = os.path.join(cls.folder, "collected")

        def put(name, data):
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

        put("probe/bugreport.txt", cls.probe)
        put("frameless/bugreport.txt", cls.frameless)
        # Notes around a copied report, and a report whose blank line was lost.
        divide = report_with_crc(cls.probe, cls.crc[("probe", "divide")])
        damaged = report_with_crc(cls.frameless, cls.crc[("frameless", "read")])[:-4]
        put("mail/bugreport.txt", b"From the user:\r\nit crashed twice\r\n" + divide +
            b"and then:\r\n" + damaged + b"\r\n-- \r\nsent from my phone\r\n")
        # Cut short inside its last report, after that report's call stacks.
        last = reports(cls.probe)[-1][0]
        put("cut/bugreport.txt", cls.probe[:cls.probe.index(b"modules:", last) + 20])
        put("notes.txt", b"nothing to see here\r\n")
        put("junk/bugreport.txt", bytes(range(256)) * 64)
        put("utf16/bugreport.txt", b"\xff\xfe" + divide.decode("utf-8").encode("utf-16-le"))
        cls.root = root
        cls.status, out, cls.errors = triage("--json", windows(root))
        cls.result = json.loads(out) if cls.status == 0 else None

    def group_of(self, build, mode):
        crc = self.crc[(build, mode)]
        found = [g for g in self.result["signatures"]
                 if any(c["crc"] == crc for c in g["callstacks"])]
        self.assertEqual(len(found), 1, f"{build} {mode} {crc}")
        return found[0]

    def test_groups_and_counts(self):
        self.assertEqual(self.status, 0, self.errors)
        # mode: total count, reports, files, builds, callstack crcs, new in the latest build.
        # "read" ran 3 times in the probe (one report, count 3) and twice in the other build; the
        # mail's damaged copy carries count 2, the cut file the probe's report again.
        table = {
            "read": (10, 4, 4, 2, 2, False),
            "divide": (4, 4, 4, 2, 2, False),
            "cpp": (3, 3, 3, 2, 2, False),
            "thread": (2, 2, 2, 1, 1, True),
            "path-a": (2, 2, 2, 1, 1, True),
            "path-b": (2, 2, 2, 1, 1, True),
            "abort": (2, 2, 2, 1, 1, True),
        }
        ids = set()
        for mode, (count, reports_, files, builds, crcs, new) in table.items():
            with self.subTest(mode=mode):
                group = self.group_of("probe", mode)
                ids.add(group["id"])
                self.assertEqual((group["count"], group["reports"], len(group["files"]),
                                  len(group["builds"]), len(group["callstacks"]), group["new"]),
                                 (count, reports_, files, builds, crcs, new))
                self.assertTrue(group["frames"], "names a frame of the program")
                self.assertTrue(all(f["unit"] and f["function"] for f in group["frames"]))
                self.assertNotIn("(no class)", group["signature"])
                self.assertLessEqual(group["first"], group["last"])
                self.assertTrue(group["top_frames"][0]["line"] > 0)
        # The same failure in the other build: one signature, its crc another.
        for mode in ("read", "divide", "cpp"):
            with self.subTest(mode=mode):
                self.assertNotEqual(self.crc[("probe", mode)], self.crc[("frameless", mode)])
                self.assertEqual(self.group_of("probe", mode)["id"],
                                 self.group_of("frameless", mode)["id"])
        self.assertEqual(len(ids), len(table), "one signature per failure")
        self.assertEqual(len(self.result["signatures"]), len(table))
        counts = [g["count"] for g in self.result["signatures"]]
        self.assertEqual(counts, sorted(counts, reverse=True))
        # The probe's 7 reports, the other build's 3, the mail's 2, the cut file's 7.
        self.assertEqual(self.result["reports"], 7 + 3 + 2 + 7)

    def test_warnings_and_exit_codes(self):
        warnings = "\n".join(self.result["warnings"])
        self.assertRegex(warnings, r"junk.bugreport\.txt: holds binary data")
        self.assertRegex(warnings, r"utf16.bugreport\.txt: UTF-16")
        self.assertNotIn("notes.txt", warnings)
        status, out, errors = triage(windows(os.path.join(self.folder, "missing.txt")))
        self.assertEqual((status, out), (1, ""), errors)
        self.assertIn("cannot be read", errors)
        status, out, errors = triage(windows(os.path.join(self.root, "junk", "bugreport.txt")),
                                     windows(os.path.join(self.root, "probe", "bugreport.txt")))
        self.assertEqual(status, 0, errors)
        status, out, errors = triage("--since", "2999-01-01", windows(self.root))
        self.assertEqual(status, 0, errors)
        self.assertEqual(len(out.splitlines()), 1, "the table's head alone")

    def symbolized(self, build, mode, debug=None):
        """--show of a report of `build` whose names were stripped, with the probe's debug copy
        or the file `debug`."""
        report = strip_names(report_with_crc(getattr(self, build), self.crc[(build, mode)]))
        folder = os.path.join(self.folder, f"stripped-{build}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "bugreport.txt"), "wb") as f:
            f.write(report)
        debug = windows(debug or PROBE_DEBUG)
        status, out, errors = triage("--json", "--debug", debug, windows(folder))
        self.assertEqual(status, 0, errors)
        listed = json.loads(out)
        [group] = listed["signatures"]
        status, out, errors = triage("--json", "--debug", debug, "--show", group["id"],
                                     windows(folder))
        self.assertEqual(status, 0, errors)
        return listed, json.loads(out)

    def test_a_report_of_the_debug_copys_build_gets_its_names_as_addr2line_gives_them(self):
        listed, shown = self.symbolized("probe", "thread")
        self.assertEqual((listed["debug"]["symbolized_reports"],
                          listed["debug"]["other_build_reports"]), (1, 0))
        self.assertEqual(listed["signatures"][0]["id"], self.group_of("probe", "thread")["id"])
        self.assertIn("symbolized with", shown["note"])
        self.assertEqual(shown["threads"][0]["frames"], shown["frames"])
        titles = [t["title"] for t in shown["threads"]]
        self.assertTrue(titles[0].startswith("probe worker (") and
                        titles[1].startswith("main thread ("), titles)
        self.assertGreaterEqual(len(titles), 3, "the probe's idle thread too")
        # Every thread's entries of the probe's code, not only the failing thread's.
        for thread in shown["threads"]:
            with self.subTest(thread=thread["title"]):
                self.assertMatchesAddr2line(thread["frames"])
        self.assertIsNone(re.search(r"(?m)^  [0-9A-F]{8} \+[0-9A-F]{8} crash_probe\.exe\s*$",
                                    shown["report"]), "an entry left without its names")
        for title in titles:
            self.assertIn("\r\n" + title + ":\r\n", shown["report"])

    def assertMatchesAddr2line(self, thread_frames):
        """The thread's entries of the probe's code against addr2line -f -i -C, the innermost
        address looked up as it is, each return address one byte before it."""
        frames = [f for f in thread_frames if f["module"] == "crash_probe.exe"]
        addresses = list(dict.fromkeys(f["address"] for f in frames))
        self.assertGreaterEqual(len(addresses), 1)
        first = thread_frames[0]["address"]
        for address in addresses:
            with self.subTest(address=address):
                entries = [f for f in frames if f["address"] == address]
                lookup = int(address, 16) - (0 if address == first else 1)
                out = subprocess.run(["i686-w64-mingw32-addr2line", "-f", "-i", "-C", "-e",
                                      PROBE_DEBUG, hex(lookup)], capture_output=True, text=True,
                                     check=True).stdout.splitlines()
                chain = list(zip(out[0::2], out[1::2]))
                self.assertEqual(len(entries), len(chain), out)
                for entry, (function, place) in zip(entries, chain):
                    where = re.match(r"(.*):(\d+)", place.split(" (")[0])
                    self.assertEqual(entry["unit"].split("/")[-1], where[1].split("/")[-1])
                    self.assertEqual(entry["line"], int(where[2]))
                    reference = demangle(function)
                    if function.startswith("_") and "(" not in reference:
                        reference = "_" + reference
                    self.assertEqual(comparable(entry["function"], reference),
                                     comparable(reference, reference))

    def test_a_report_of_another_build_is_left_as_it_is(self):
        listed, shown = self.symbolized("frameless", "read")
        self.assertEqual((listed["debug"]["symbolized_reports"],
                          listed["debug"]["other_build_reports"]), (0, 1))
        self.assertIn("not symbolized", shown["note"])
        probe_frames = [f for f in shown["frames"] if f["module"] == "crash_probe.exe"]
        self.assertTrue(probe_frames)
        self.assertTrue(all(f["function"] == "" and f["unit"] == "" for f in probe_frames))

    def package(self, name, *members):
        """A ZIP of `members` (name, source file) as cpack's ZIP generator writes it."""
        folder = tempfile.mkdtemp(dir=self.folder)
        for member, source in members:
            os.makedirs(os.path.join(folder, os.path.dirname(member)), exist_ok=True)
            shutil.copy(source, os.path.join(folder, member))
        path = os.path.join(self.folder, name)
        subprocess.run([CMAKE, "-E", "tar", "cf", path, "--format=zip",
                        *sorted({m.split("/")[0] for m, _ in members})], cwd=folder, check=True)
        return path

    def test_the_debug_zip_gives_what_its_debug_copy_gives(self):
        readme = os.path.join(CORPUS, "manifest.tsv")
        package = self.package("probe-debug.zip", ("debug/CRASH_PROBE.exe", PROBE_DEBUG),
                               ("debug/notes.txt", readme), ("other.exe", readme))
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(archive.getinfo("debug/CRASH_PROBE.exe").compress_type,
                             zipfile.ZIP_DEFLATED)
        for build, mode in (("probe", "thread"), ("frameless", "read")):
            with self.subTest(build=build):
                bare_list, bare_show = self.symbolized(build, mode)
                zip_list, zip_show = self.symbolized(build, mode, package)
                self.assertEqual(zip_list["debug"].pop("file"), windows(package))
                bare_list["debug"].pop("file")
                self.assertEqual(zip_list, bare_list)
                self.assertEqual(zip_show["frames"], bare_show["frames"])
                self.assertEqual(zip_show["report"], bare_show["report"])
        self.assertIn("CRASH_PROBE.exe", self.symbolized("probe", "thread", package)[1]["note"])

        # Without the executable the reports are left as they are; a damaged ZIP is refused.
        without = self.package("other-debug.zip", ("debug/tracecap.exe", PROBE_DEBUG))
        listed, shown = self.symbolized("probe", "thread", without)
        self.assertEqual((listed["debug"]["symbolized_reports"],
                          listed["debug"]["other_build_reports"]), (0, 1))
        self.assertIn("not symbolized", shown["note"])
        with open(package, "rb") as f:
            data = bytearray(f.read())
        damaged = os.path.join(self.folder, "damaged-debug.zip")
        with open(damaged, "wb") as f:
            f.write(data[:len(data) // 2])
        status, out, errors = triage("--debug", windows(damaged), windows(self.root))
        self.assertEqual(status, 2, errors)
        self.assertIn("neither a PE image nor a ZIP archive", errors)
        data[data.index(b"debug/CRASH_PROBE.exe") + 4000] ^= 0x55  # inside its compressed data
        with open(damaged, "wb") as f:
            f.write(data)
        listed, _ = self.symbolized("probe", "thread", damaged)
        self.assertEqual(listed["debug"]["symbolized_reports"], 0)
        self.assertTrue(any("CRASH_PROBE.exe: cannot be unpacked" in w for w in listed["warnings"]),
                        listed["warnings"])


if __name__ == "__main__":
    CORPUS, WINE_RUN, TRIAGE, PROBE_DEBUG, CMAKE = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
