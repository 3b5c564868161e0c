#!/usr/bin/python3
"""A link in the place of the bug report file or of its journal: a hard link to a document, a
symbolic link to it, or a symbolic link to a file that does not exist. The save never opens what
a link leads to: a link in the journal's place leaves the report in the file beside the
executable, saved without a journal; a link in the file's place sends it to the second place.
The document, a log of lines that read like reports and that the size rule would cut, stays
exactly as it was, and nothing is created at a missing link target.

The links are the host's (made here, from Linux), which is what Wine shows to a program as
files; Wine 8 makes no links of its own.

Usage: bug_report_save_links_test.py SAVE_CHILD_EXE WINE_RUN
"""
import os
import shutil
import sys
import tempfile

from bug_report_files import line, report, save, second_places

NAME = f"LinkProbe-{os.getpid()}"
TERMINATOR = "\r\n\r\n"

CASES = [
    # (description, the name the link takes, the kind of link)
    ("a hard link in the journal's place", "bugreport.txt-journal", "hard"),
    ("a symbolic link in the journal's place", "bugreport.txt-journal", "symbolic"),
    ("a symbolic link to a missing file in the journal's place", "bugreport.txt-journal",
     "dangling"),
    ("a hard link in the file's place", "bugreport.txt", "hard"),
    ("a symbolic link in the file's place", "bugreport.txt", "symbolic"),
    ("a symbolic link to a missing file in the file's place", "bugreport.txt", "dangling"),
]


def document():
    """150 KB whose lines start with "date/time": cut to 75 KB if it were taken for the file."""
    return "".join(line("date/time", f"2024-01-01, 00:00:{i % 60:02}:000") + "log entry " * 30 +
                   TERMINATOR for i in range(450))


def run_case(child, wine_run, root, description, link_name, kind, fresh_file, fresh):
    failures = []
    folder = os.path.join(root, "app")
    os.mkdir(folder)
    outside = os.path.join(root, "outside")
    os.mkdir(outside)
    target = os.path.join(outside, "document.txt")
    content = document()
    if kind != "dangling":
        with open(target, "wb") as out:
            out.write(content.encode())
    link = os.path.join(folder, link_name)
    if kind == "hard":
        os.link(target, link)
    else:
        os.symlink(target, link)
    bug_report = os.path.join(folder, "bugreport.txt")
    earlier = report(NAME, "2024-05-01, 08:00:00:000", "earlier", "$00000000-$11111111") + \
        TERMINATOR
    in_journal_place = link_name.endswith("-journal")
    if in_journal_place:
        with open(bug_report, "wb") as out:
            out.write(earlier.encode())

    where = save(child, wine_run, folder, NAME, fresh_file)

    if kind == "dangling":
        if os.path.lexists(target):
            failures.append("a file was created where the link points")
    elif not os.path.exists(target):
        failures.append("the linked document was deleted")
    else:
        with open(target, "rb") as saved:
            if saved.read() != content.encode():
                failures.append("the linked document changed")
    if not os.path.lexists(link) or (kind != "hard") != os.path.islink(link):
        failures.append("the link itself was removed or replaced")
    seconds = second_places(child, NAME)
    second = None
    if seconds:
        with open(seconds[0], "rb") as saved:
            second = saved.read()
        os.remove(seconds[0])
        os.rmdir(os.path.dirname(seconds[0]))
    if in_journal_place:
        with open(bug_report, "rb") as saved:
            if where != "InFirstPlace" or saved.read() != (earlier + fresh + TERMINATOR).encode():
                failures.append(f"saved {where!r}; the file beside the executable does not hold "
                                "its earlier report and the new one")
    elif where != "InApplicationData" or second != (fresh + TERMINATOR).encode():
        failures.append(f"saved {where!r}; the second place does not hold the report")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(outside, ignore_errors=True)
    return [f"{description}: {failure}" for failure in failures]


def main():
    child, wine_run = sys.argv[1], sys.argv[2]
    fresh = report(NAME, "2024-05-08, 10:00:00:000", "fresh")
    failures = []
    with tempfile.TemporaryDirectory(prefix="insur-links-") as root:
        fresh_file = os.path.join(root, "report.txt")
        with open(fresh_file, "wb") as out:
            out.write(fresh.encode())
        for description, link_name, kind in CASES:
            failures += run_case(child, wine_run, root, description, link_name, kind, fresh_file,
                                 fresh)
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
