#!/usr/bin/env python3
"""Runs a command while this process holds one task-bound perf event (a software dummy event,
which counts nothing), for scripts/bench.sh.

Under Wine, reading another thread's registers makes the Wine server set that thread's debug
registers through ptrace, and Linux creates a perf event for them. The first such event on a
machine that has none makes the kernel wait for an RCU grace period (account_event), during
which the Wine server answers no program (docs/platform.md). With this event held, the kernel's
perf scheduling stays enabled and no such wait happens; Windows has nothing like it.

Usage: with_perf_event.py COMMAND [ARGUMENT]...
"""
import ctypes
import os
import struct
import subprocess
import sys

PERF_EVENT_OPEN_X86_64 = 298
PERF_TYPE_SOFTWARE = 1
PERF_COUNT_SW_DUMMY = 9
ATTR_SIZE = 128  # perf_event_attr up to its seventh revision; the fields after config stay 0


def open_dummy_event():
    if os.uname().machine != "x86_64":
        raise OSError("only x86_64 is supported")
    attr = bytearray(ATTR_SIZE)
    struct.pack_into("IIQ", attr, 0, PERF_TYPE_SOFTWARE, ATTR_SIZE, PERF_COUNT_SW_DUMMY)
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = (ctypes.c_char * ATTR_SIZE).from_buffer(attr)
    # This process, any CPU, no group, no flags.
    fd = libc.syscall(PERF_EVENT_OPEN_X86_64, buffer, 0, -1, -1, 0)
    if fd < 0:
        error = ctypes.get_errno()
        raise OSError(error, "perf_event_open: " + os.strerror(error))
    return fd


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__.strip().splitlines()[-1] + "\n")
        return 2
    try:
        fd = open_dummy_event()
    except OSError as error:
        sys.stderr.write("with_perf_event.py: no perf event could be opened (%s)\n" % error)
        return 3
    try:
        return subprocess.run(argv[1:]).returncode
    finally:
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
