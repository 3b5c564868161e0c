"""What the tests of the bug report save that run from Linux share: reports as the reporter
writes them, a save by bug_report_save_child.exe, and the second place in the Wine prefix."""
import glob
import os
import subprocess


def line(label, value):
    return f"{label:<19}: {value}\r\n"


def report(name, date_time, body, crc="$1c2d3e4f-$a0b1c2d3"):
    return (line("date/time", date_time) + line("executable", f"{name}.exe") +
            line("exec. date/time", "2024-05-06 10:11") + line("callstack crc", crc) +
            line("exception class", "EAccessViolation") + "main thread ($1a4):\r\n" + body)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def save(child, wine_run, folder, name, report_file):
    """Saves the report in `report_file` for an executable `name`.exe in `folder`; where it went."""
    executable = windows_path(os.path.join(folder, f"{name}.exe"))
    result = subprocess.run([wine_run, child, executable, windows_path(report_file), "-"],
                            capture_output=True, text=True, timeout=120)
    return result.stdout.strip()


def second_places(child, name):
    """The bug report files in the application-data folder of `name`.exe, in the prefix that
    scripts/wine-env.sh chooses when none is given."""
    prefix = os.environ.get("WINEPREFIX", os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(child))),
        "wineprefix64" if os.environ.get("INSUR_WINE_ARCH") == "win64" else "wineprefix"))
    return glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", name,
                                  "bugreport.txt"))
