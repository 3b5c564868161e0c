#!/usr/bin/python3
"""Two builds of one commit in different folders ship the same bytes.

Usage: reproducible_build_test.py SOURCE_DIR BUILD_DIR DIST_DIR JOBS

Builds the Windows tree a second time, from a copy of the source tree at another path into
another build folder, with SOURCE_DATE_EPOCH unset (unless the first build had it set to
another time than the commit's), and compares every file that this build
puts into its dist/ with the same file in DIST_DIR, which the first build (BUILD_DIR) made;
then the release packages that cpack makes from either build. The copy is a
clone of the same commit (the build takes its time stamp from the commit) with the working
tree's uncommitted changes laid over it. Only the shipped programs are built the second time.
CMAKE_BUILD_PARALLEL_LEVEL, when set, overrides JOBS.
"""
import filecmp
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE = BUILD = DIST = JOBS = None
# The programs that put files into dist/, and those files.
TARGETS = ["InsurLauncher", "tracecap", "pe-checksum", "report-triage"]
PROGRAMS = ["InsurLauncher.exe", "tracecap.exe", "pe-checksum.exe", "report-triage.exe"]
SHIPPED = PROGRAMS + [f"debug/{name}" for name in PROGRAMS]


def git(*args, cwd):
    return subprocess.run(["git", "-c", "safe.directory=*", *args], cwd=cwd, check=True,
                          capture_output=True).stdout


def copy_source(source, copy):
    """A clone of the commit checked out in `source`, with its working tree laid over it."""
    commit = git("rev-parse", "HEAD", cwd=source).decode().strip()
    subprocess.run(["git", "-c", "safe.directory=*", "clone", "--quiet", "--shared",
                    "--no-checkout", source, copy], check=True, stdin=subprocess.DEVNULL)
    git("checkout", "--quiet", "--detach", commit, cwd=copy)
    names = git("ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=source)
    for name in filter(None, names.decode().split("\0")):
        original, target = os.path.join(source, name), os.path.join(copy, name)
        if os.path.lexists(original):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(original, target, follow_symlinks=False)
        elif os.path.lexists(target):
            os.remove(target)  # deleted in the working tree


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


def first_difference(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        x, y = fa.read(), fb.read()
    for offset, (p, q) in enumerate(zip(x, y)):
        if p != q:
            return f"first at 0x{offset:x}"
    return f"sizes {len(x)} and {len(y)}"


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="insur-reproducible-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.copy = os.path.join(cls.folder, "elsewhere", "source")
        cls.build = os.path.join(cls.folder, "another-build")
        copy_source(SOURCE, cls.copy)

        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        # A first build given another time stamp than its commit's gets the same one here.
        with open(os.path.join(BUILD, "source_date_epoch.txt")) as f:
            first_stamp = f.read().strip()
        if first_stamp != git("log", "-1", "--format=%ct", "HEAD", cwd=SOURCE).decode().strip():
            environment["SOURCE_DATE_EPOCH"] = first_stamp
        # Stamping runs pe-checksum.exe under Wine: the first tree's prefix saves making one.
        # scripts/wine-env.sh names it after the prefix's kind.
        environment.setdefault("WINEPREFIX", os.path.join(
            SOURCE, "build",
            "wineprefix64" if environment.get("INSUR_WINE_ARCH") == "win64" else "wineprefix"))
        jobs = environment.get("CMAKE_BUILD_PARALLEL_LEVEL", JOBS)
        log = os.path.join(cls.folder, "build.log")
        with open(log, "w") as out:
            for command in (["cmake", "--preset", "windows", "-B", cls.build],
                            ["cmake", "--build", cls.build, "-j", jobs, "--target", *TARGETS]):
                status = subprocess.run(command, cwd=cls.copy, env=environment, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                if status.returncode != 0:
                    with open(log) as text:
                        raise AssertionError(f"{' '.join(command)} failed:\n" + text.read()[-4000:])

    def assertSameFiles(self, first, second, names):
        differing = [f"{name} ({first_difference(os.path.join(first, name), os.path.join(second, name))})"
                     for name in names
                     if not os.path.exists(os.path.join(first, name))
                     or not filecmp.cmp(os.path.join(first, name), os.path.join(second, name),
                                        shallow=False)]
        self.assertEqual(differing, [], f"differ between {first} and {second}")

    def test_dist_has_the_same_bytes(self):
        second = os.path.join(self.copy, "dist")
        self.assertEqual(files_under(second), sorted(SHIPPED))
        # A difference here may also mean that the first tree's dist/ is stale: rebuild it.
        self.assertSameFiles(DIST, second, SHIPPED)

    def test_the_release_packages_have_the_same_bytes(self):
        packages = []
        for build in (BUILD, self.build):
            packages.append(os.path.join(self.folder, f"packages-{len(packages)}"))
            result = subprocess.run(["cpack", "-B", packages[-1]], cwd=build, capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        version = git("describe", "--tags", "--always", cwd=SOURCE).decode().strip()
        version = re.sub(r"^v(?=[0-9])", "", version)
        zips = {f"InsurLauncher-{version}-win32.zip": sorted([*PROGRAMS, "README.md"]),
                f"InsurLauncher-{version}-win32-debug.zip": sorted(PROGRAMS)}
        names = sorted([*zips, "SHA256SUMS"])
        self.assertEqual(sorted(n for n in os.listdir(packages[0]) if n != "_CPack_Packages"), names)
        self.assertSameFiles(packages[0], packages[1], names)

        # What the packages hold: the shipped files as they are, and their checksums.
        for name, members in zips.items():
            with zipfile.ZipFile(os.path.join(packages[0], name)) as archive:
                self.assertEqual(sorted(archive.namelist()), members)
                folder = os.path.join(DIST, "debug") if "debug" in name else DIST
                for member in members:
                    path = (os.path.join(SOURCE, member) if member == "README.md"
                            else os.path.join(folder, member))
                    with open(path, "rb") as f:
                        self.assertEqual(sha256(archive.read(member)), sha256(f.read()),
                                         f"{name}: {member}")
        result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                                cwd=packages[0], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(packages[0], "SHA256SUMS")) as f:
            self.assertEqual(sorted(line.split()[1] for line in f), sorted(zips))


if __name__ == "__main__":
    SOURCE, BUILD, DIST, JOBS = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
