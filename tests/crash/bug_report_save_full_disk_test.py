#!/usr/bin/python3
"""A bug report save on a full disk: the file stays as it was and the report goes to the second
place; once there is room again, the next save of the same failure replaces the earlier report
and counts 2, with no fragment left from the failed one.

Usage: bug_report_save_full_disk_test.py SAVE_CHILD_EXE WINE_RUN

Needs a small file system of its own (an 8 MiB tmpfs), so it runs as root where mounting is
allowed and exits with 77 (skipped) elsewhere.
"""
import os
import subprocess
import sys
import tempfile

from bug_report_files import line, report as named_report, save as save_named, second_places

SKIPPED = 77
NAME = f"FullDiskProbe-{os.getpid()}"


def report(date_time, body):
    return named_report(NAME, date_time, body)


def other(index):
    return (line("date/time", "2024-05-01, 08:00:00:000") + line("executable", f"{NAME}.exe") +
            line("callstack crc", f"$00000000-${10000000 + index}") + "main thread ($1a4):\r\n" +
            "x" * 400 + "\r\n\r\n")


def main():
    child, wine_run = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        return SKIPPED
    mount = tempfile.mkdtemp(prefix="insur-full-disk-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mount],
                      capture_output=True).returncode != 0:
        os.rmdir(mount)
        return SKIPPED
    try:
        return run(child, wine_run, mount)
    finally:
        subprocess.run(["umount", mount])
        os.rmdir(mount)


def save(child, wine_run, folder, report_file):
    return save_named(child, wine_run, folder, NAME, report_file)


def run(child, wine_run, mount):
    folder = os.path.join(mount, "app")
    os.mkdir(folder)
    earlier = report("2024-05-07, 09:10:11:123", "short") + "\r\n\r\n"
    # Below the size limit, so nothing is trimmed.
    content = "".join(other(i) for i in range(80)) + earlier + "".join(
        other(i) for i in range(80, 160))
    # The new report is much larger than the earlier one, so the file must grow.
    fresh = report("2024-05-08, 10:00:00:000", "y" * 20000)
    bug_report = os.path.join(folder, "bugreport.txt")
    with open(bug_report, "wb") as out:
        out.write(content.encode())
    report_file = os.path.join(tempfile.gettempdir(), f"{NAME}-report.txt")
    with open(report_file, "wb") as out:
        out.write(fresh.encode())
    filler = os.path.join(mount, "filler")
    with open(filler, "wb", buffering=0) as out:
        try:
            while out.write(b"f" * 4096) > 0:
                pass
        except OSError:
            pass
    failures = []
    try:
        where = save(child, wine_run, folder, report_file)
        with open(bug_report, "rb") as saved:
            if saved.read() != content.encode():
                failures.append("the full disk changed the file")
        if os.path.exists(bug_report + "-journal"):
            failures.append("a journal was left on the full disk")
        if where != "InApplicationData":
            failures.append(f"on the full disk the report went to {where!r}, "
                            "not to the second place")
        for second in second_places(child, NAME):
            with open(second, "rb") as saved:
                if saved.read() != (fresh + "\r\n\r\n").encode():
                    failures.append("the second place does not hold the report")
            os.remove(second)
            os.rmdir(os.path.dirname(second))

        os.remove(filler)
        where = save(child, wine_run, folder, report_file)
        counted = fresh.replace("$a0b1c2d3\r\n", "$a0b1c2d3\r\n" + line("count", "2"))
        expected = content.replace(earlier, "") + counted + "\r\n\r\n"
        with open(bug_report, "rb") as saved:
            if where != "InFirstPlace" or saved.read() != expected.encode():
                failures.append(f"with room again: saved {where!r}, file not as expected")
    finally:
        os.remove(report_file)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
