#!/usr/bin/python3
"""Writes a corpus for the report-triage benchmark: FILES bug report files of REPORTS reports
each, in the layout the reporter writes (header, the failing thread's stack, a second thread,
modules, registers), failing in 40 places through several call paths, across 3 builds.

Usage: report_corpus.py FOLDER FILES REPORTS
"""
import os
import random
import sys


def header(label, value):
    return f"{label:<19}: {value}\r\n"


def report(rng, i):
    place = rng.randrange(40)
    build = rng.randrange(3)
    path = rng.randrange(3)
    lines = [header("date/time", f"2026-{1 + i % 12:02}-{1 + i % 28:02} {i % 24:02}:{i % 60:02}:00.000"),
             header("computer name", "PC"), header("user name", "user"),
             header("operating system", "Windows 10 (10.0 build 19045)"),
             header("command line", '"C:\\Program Files\\InsurLauncher.exe" /insur C:\\s.exe /S'),
             header("executable", "InsurLauncher.exe"),
             header("exec. date/time", f"2026-0{1 + build}-01 12:00"),
             header("compiled with", "GCC 12-posix, mingw-w64 10.0.0"),
             header("callstack crc", f"${place:08x}-${place * 3 + path + build * 1000:08x}")]
    if rng.random() < 0.3:
        lines.append(header("count", str(rng.randrange(2, 50))))
    lines += [header("exception number", "1"), header("exception class", "access violation"),
              header("exception message", f"Access violation at address {0x401000 + place * 64:08X} "
                                          "in module 'InsurLauncher.exe'. Read of address 00000000."),
              "main thread ($1a4):\r\n"]
    frames = [(0x401000 + place * 64, f"Place{place}()", 100 + place),
              (0x402000 + path * 32, f"Caller{path}(int)", 200 + path),
              (0x403000, "wWinMain", 300), (0x44aeca, "wmain", 23)]
    for address, function, line in frames:
        lines.append(f"  {address + build * 16:08X} +{0x20 + build:<8X} InsurLauncher.exe "
                     f"{'main.cpp':<16}{line:>5} +2    {function}\r\n")
    lines.append("  7B6293E0 +10       kernel32.dll                                BaseThreadInitThunk\r\n")
    lines.append("thread $1b0:\r\n  7BC0BA5C +C        ntdll.dll                                   NtDelayExecution\r\n")
    lines.append("modules:\r\n00400000  InsurLauncher.exe         -                 C:\\Program Files\r\n"
                 "7BC00000  ntdll.dll                 6.1.7601.24059    C:\\windows\\system32\r\n")
    lines.append("cpu registers:\r\neax = 00000001   ebx = 0000000C   ecx = 025AFE98\r\n")
    return "".join(lines) + "\r\n"


def main():
    folder, files, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(1)
    for f in range(files):
        sub = os.path.join(folder, f"user{f:04}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "bugreport.txt"), "wb") as out:
            out.write("".join(report(rng, f * count + i) for i in range(count)).encode())


if __name__ == "__main__":
    main()
