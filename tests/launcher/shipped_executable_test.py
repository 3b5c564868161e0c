#!/usr/bin/python3
"""What the shipped InsurLauncher.exe is, read from the file by an independent PE reader.

Usage: shipped_executable_test.py SHIPPED_EXE
"""
import sys
import unittest

import pefile

EXE = None

# DLLs that Windows always maps from its own folder, whatever sits beside the executable.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll",
    "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll",
    "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "wldap32.dll", "ws2_32.dll",
}


class ShippedExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_is_a_32_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_imports_only_known_dlls(self):
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertTrue(imported, "no imports found")
        self.assertLessEqual(imported, KNOWN_DLLS, f"not known DLLs: {imported - KNOWN_DLLS}")
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def resources(self):
        self.assertTrue(hasattr(self.pe, "DIRECTORY_ENTRY_RESOURCE"), "no resources")
        return {kind.id: kind for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries}

    def test_carries_a_manifest_and_no_version_information(self):
        resources = self.resources()
        self.assertNotIn(pefile.RESOURCE_TYPE["RT_VERSION"], resources)
        manifest_type = resources[pefile.RESOURCE_TYPE["RT_MANIFEST"]]
        entry = manifest_type.directory.entries[0]
        self.assertEqual(entry.id, 1)
        data = entry.directory.entries[0].data.struct
        text = self.pe.get_data(data.OffsetToData, data.Size).decode("utf-8")
        self.assertIn('level="asInvoker"', text)
        for os_id in ("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                      "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"):
            self.assertIn(os_id, text)
        self.assertIn("<dpiAware", text)
        self.assertIn("PerMonitorV2", text)

    def test_header_checksum_is_correct(self):
        self.assertNotEqual(self.pe.OPTIONAL_HEADER.CheckSum, 0)
        self.assertTrue(self.pe.verify_checksum())


if __name__ == "__main__":
    EXE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
