#!/usr/bin/python3
"""pe-checksum against an independent reference, pefile, on the shipped executable.

Usage: pe_checksum_reference_test.py PE_CHECKSUM_TOOL SHIPPED_EXE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

TOOL = EXE = None


def reference_checksum(path):
    pe = pefile.PE(path, fast_load=True)
    return pe.generate_checksum(), pe.OPTIONAL_HEADER.CheckSum


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True)


class PeChecksumTool(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.copy = os.path.join(self.folder, "InsurLauncher.exe")
        shutil.copyfile(EXE, self.copy)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def values(self, path):
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        # "<file>: stored 0x........, computed 0x........"
        stored, computed = [int(part.split()[-1], 16) for part in result.stdout.split(",")]
        return stored, computed

    def test_the_build_stamps_the_correct_checksum(self):
        expected, stored_by_pefile = reference_checksum(EXE)
        self.assertEqual(self.values(EXE), (stored_by_pefile, expected))
        self.assertEqual(stored_by_pefile, expected)
        self.assertNotEqual(expected, 0)
        self.assertEqual(run("--verify", EXE).returncode, 0)

    def test_odd_lengths_agree_with_the_reference(self):
        for extra in (b"\x7f", b"\x01\x02\x03", b"\xff" * 5):
            with self.subTest(extra=extra):
                shutil.copyfile(EXE, self.copy)
                with open(self.copy, "ab") as f:
                    # Whatever the executable's own length, the copy ends up odd.
                    f.write(extra + (b"\x00" if os.path.getsize(EXE) % 2 else b""))
                self.assertEqual(os.path.getsize(self.copy) % 2, 1)
                self.assertEqual(self.values(self.copy)[1], reference_checksum(self.copy)[0])

    def test_a_changed_byte_fails_verify_until_restamped(self):
        with open(self.copy, "r+b") as f:
            f.seek(os.path.getsize(self.copy) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        result = run("--verify", self.copy)
        self.assertEqual(result.returncode, 1)
        self.assertIn(self.copy, result.stderr)
        self.assertIn("mismatch", result.stderr)

        self.assertEqual(run("--stamp", self.copy).returncode, 0)
        self.assertEqual(run("--verify", self.copy).returncode, 0)
        expected, stored = reference_checksum(self.copy)
        self.assertEqual(stored, expected)

    def test_stamps_a_cleared_field(self):
        offset = pefile.PE(self.copy, fast_load=True).OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
        with open(self.copy, "r+b") as f:
            f.seek(offset)
            f.write(b"\0\0\0\0")
        self.assertEqual(self.values(self.copy)[0], 0)
        self.assertEqual(run("--stamp", self.copy).returncode, 0)
        expected, stored = reference_checksum(self.copy)
        self.assertEqual(stored, expected)

    def test_rejects_what_it_cannot_check(self):
        text = os.path.join(self.folder, "notes.txt")
        with open(text, "w") as f:
            f.write("MZ but no PE header")
        for args in ([text], ["--verify", text], [os.path.join(self.folder, "missing.exe")], [],
                     ["--stamp", "--verify", self.copy]):
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)


if __name__ == "__main__":
    TOOL, EXE = sys.argv[1], sys.argv[2]
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} is missing: build the windows preset first (scripts/build.sh windows)")
    unittest.main(argv=sys.argv[:1], verbosity=2)
