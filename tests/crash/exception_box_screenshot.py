#!/usr/bin/python3
"""Takes a screenshot of the exception box from the X display the tests run on, for the README.

Usage: exception_box_screenshot.py BOX_PROBE_EXE WINE_RUN OUTPUT_PNG

Runs the probe under the name InsurLauncher.exe (the box's title is the executable's file
name), with its last report section held back, scrolls the report to its sections as a user
would, and writes the box's part of the screen to OUTPUT_PNG. Exits with 77 (skipped) when
there is no X display.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

TITLE = "InsurLauncher.exe"
SKIPPED = 77


def xdotool(*arguments):
    result = subprocess.run(["xdotool", *arguments], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def wait_for_window(timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$")
        if found:
            return found.split()[0]
        time.sleep(0.2)
    return ""


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values


def main():
    probe, wine_run, output = sys.argv[1:4]
    if not os.environ.get("DISPLAY"):
        print("no X display: run under xvfb-run")
        return SKIPPED
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        exe = os.path.join(folder, TITLE)
        shutil.copy(probe, exe)
        # A held section that nobody releases: the picture shows one part still pending.
        child = subprocess.Popen([wine_run, exe, "300", f"Local\\insur_screenshot_{os.getpid()}"],
                                 cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = wait_for_window(60)
            if not window:
                print("the exception box did not appear")
                return 1
            time.sleep(1.0)  # the first sections complete, the box repaints
            box = geometry(window)
            # Into the report, then to its end, where the sections are.
            xdotool("mousemove", str(box["X"] + box["WIDTH"] // 2),
                    str(box["Y"] + box["HEIGHT"] // 2), "click", "1")
            xdotool("key", "ctrl+End")
            xdotool("mousemove", "0", "0")
            time.sleep(0.5)
            crop = f"{box['WIDTH']}x{box['HEIGHT']}+{box['X']}+{box['Y']}"
            subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", output],
                           check=True)
        finally:
            child.kill()
            child.wait()

    # The picture is the box's size and not blank.
    described = subprocess.run(["identify", "-format", "%w %h %k", output], capture_output=True,
                               text=True, check=True).stdout.split()
    width, height, colours = (int(value) for value in described)
    if (width, height) != (box["WIDTH"], box["HEIGHT"]) or colours < 8:
        print(f"unexpected picture: {width}x{height}, {colours} colours")
        return 1
    print(f"wrote {output} ({width}x{height})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
