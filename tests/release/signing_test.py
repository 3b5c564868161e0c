#!/usr/bin/python3
"""Signing a release keeps the start-up integrity check passing, shown on the shipped program.

Usage: signing_test.py EMULATOR SHIPPED_EXE PE_CHECKSUM_EXE STANDIN_COMPANION LAUNCH_WATCH

Makes a throw-away certificate authority and code-signing certificate (openssl), signs a copy
of SHIPPED_EXE (osslsigncode), checks the header checksum (pe-checksum.exe --verify) and the
signature (osslsigncode verify, trusting only the throw-away authority), and starts the signed
copy under Wine through LAUNCH_WATCH beside a stand-in companion, which records its command
line. Then the same with the checksum left stale after signing, as a signing tool that does
not recompute it leaves it, before and after `pe-checksum --stamp`.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

EMULATOR = SHIPPED = PE_CHECKSUM = COMPANION = WATCH = None
TAG = "signed42"
INTEGRITY_BOX = 'box=Error|The file "InsurLauncher.exe" seems to be corrupt!'

CERTIFICATE_CONFIG = """\
[req]
distinguished_name = name
[name]
[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def run(*args, **kwargs):
    """Runs a command; its output goes through files, since a Wine server that the command
    starts lives on with the command's standard handles, and a pipe would never end."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                timeout=120, **kwargs)
        out.seek(0)
        err.seek(0)
        result.stdout = out.read().decode("utf-8", "replace")
        result.stderr = err.read().decode("utf-8", "replace")
    return result


def windows_path(path):
    """The path as Wine's drive Z: (the Unix root) shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def checksum_offset(image):
    (pe_header,) = struct.unpack_from("<I", image, 0x3C)
    return pe_header + 24 + 64  # PE signature and file header, then 64 bytes into the optional one


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="insur-signing-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        with open(cls.file("certificates.cnf"), "w") as f:
            f.write(CERTIFICATE_CONFIG)
        openssl = [
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Throw-away test authority", "-keyout", "ca.key", "-out", "ca.pem",
             "-config", "certificates.cnf", "-extensions", "authority"],
            ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Throw-away test signer",
             "-keyout", "signer.key", "-out", "signer.csr", "-config", "certificates.cnf"],
            ["x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-out", "signer.pem",
             "-extfile", "certificates.cnf", "-extensions", "signer"],
        ]
        for args in openssl:
            result = run("openssl", *args, cwd=cls.folder)
            assert result.returncode == 0, result.stderr
        shutil.copyfile(COMPANION, cls.file("ZelvoInsur.exe"))
        # Each start of Wine in an idle prefix first waits seconds for its server and desktop;
        # a program that lives as long as the test keeps them up once it has started.
        started = cls.file("keeper.log")
        cls.keeper = subprocess.Popen([EMULATOR, COMPANION], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env={**os.environ, "STANDIN_RUN_MS": "600000",
                                           "STANDIN_LOG": windows_path(started)})
        cls.addClassCleanup(cls.keeper.wait)
        cls.addClassCleanup(cls.keeper.kill)
        for _ in range(600):
            if os.path.exists(started) or cls.keeper.poll() is not None:
                break
            time.sleep(0.1)
        with open(cls.file("setup.bin"), "wb") as f:
            f.write(b"P" * 4096 + b'{"product":"sample","insur":"%s"}' % TAG.encode())

    @classmethod
    def file(cls, name):
        return os.path.join(cls.folder, name)

    def sign(self):
        """A signed copy of the shipped executable, as InsurLauncher.exe in the test folder."""
        signed = self.file("InsurLauncher.exe")
        if os.path.exists(signed):
            os.remove(signed)
        result = run("osslsigncode", "sign", "-certs", self.file("signer.pem"),
                     "-key", self.file("signer.key"), "-h", "sha256", "-n", "InsurLauncher",
                     "-in", SHIPPED, "-out", signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return signed

    def assertSignatureVerifies(self, path):
        result = run("osslsigncode", "verify", "-CAfile", self.file("ca.pem"), "-in", path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Signature verification: ok", result.stdout)

    def pe_checksum(self, *args):
        return run(EMULATOR, PE_CHECKSUM, *args)

    def launch(self, launcher):
        """What the user saw of a start of `launcher`, and the companion's command line."""
        log = self.file("companion.log")
        if os.path.exists(log):
            os.remove(log)
        result = run(EMULATOR, WATCH, windows_path(launcher), windows_path(self.file("setup.bin")),
                     env={**os.environ, "STANDIN_LOG": windows_path(log)})
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        cmdline = None
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                for line in f.read().splitlines():
                    if line.startswith("cmdline="):
                        cmdline = line[len("cmdline="):]
        return lines, cmdline

    def assertRunsNormally(self, launcher):
        lines, cmdline = self.launch(launcher)
        self.assertEqual(lines, ["exit=0"])  # no message box
        self.assertEqual(cmdline, f'"{windows_path(self.file("ZelvoInsur.exe"))}" /insur={TAG} /S'
                                  ' /regkeynameinsur="Zelvo Data Recovery" /writeregWow6432Node=0')

    def test_a_signed_executable_has_a_right_checksum_and_runs(self):
        signed = self.sign()
        with open(SHIPPED, "rb") as f:
            unsigned = f.read()
        with open(signed, "rb") as f:
            image = f.read()
        # The signature went in, and the stored checksum is the one of the signed file.
        self.assertGreater(len(image), len(unsigned))
        offset = checksum_offset(image)
        self.assertNotEqual(image[offset:offset + 4], unsigned[offset:offset + 4])
        result = self.pe_checksum("--verify", signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSignatureVerifies(signed)
        self.assertRunsNormally(signed)

    def test_a_checksum_left_stale_by_signing_shows_the_message_until_restamped(self):
        signed = self.sign()
        with open(SHIPPED, "rb") as f:
            unsigned = f.read()
        offset = checksum_offset(unsigned)
        with open(signed, "r+b") as f:
            f.seek(offset)
            f.write(unsigned[offset:offset + 4])
        result = self.pe_checksum("--verify", signed)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # The checksum field lies outside the signed hash.
        self.assertSignatureVerifies(signed)
        lines, cmdline = self.launch(signed)
        self.assertEqual(lines, [INTEGRITY_BOX, "exit=0"])
        self.assertIsNone(cmdline)  # the companion never started

        result = self.pe_checksum("--stamp", signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.pe_checksum("--verify", signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSignatureVerifies(signed)
        self.assertRunsNormally(signed)


if __name__ == "__main__":
    EMULATOR, SHIPPED, PE_CHECKSUM, COMPANION, WATCH = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
