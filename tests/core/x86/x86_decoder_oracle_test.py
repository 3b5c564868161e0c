#!/usr/bin/python3
"""The x86 decoder against an independent reference, objdump -d -M intel.

Usage:
  x86_decoder_oracle_test.py [--runner CMD] LISTING_TOOL PE [PE...]
      every instruction of the code sections of each executable or DLL (CMD runs the listing
      tool, for example under Wine)
  x86_decoder_oracle_test.py --sweep LISTING_TOOL
      encodings built here: every opcode with ModRM, SIB and prefix forms, x87, SSE, random bytes

objdump restarts decoding at every symbol and sees no byte beyond the next one, so the listing
tool decodes the same ranges. On every instruction the lengths must agree; where the decoder
knows the instruction, its text must agree with objdump's (blanks collapsed, symbol names after
branch targets dropped). Prints a summary and every mismatch with its bytes.
"""
import bisect
import os
import random
import re
import subprocess
import sys
import tempfile

OBJDUMP = "i686-w64-mingw32-objdump"
ASSEMBLER = "i686-w64-mingw32-as"

LABEL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
BYTES_ONLY = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*$")
SECTION = re.compile(r"^Disassembly of section (.*):$")
# "call   401234 <foo+0x4>" -> "call 0x401234"
BRANCH_TARGET = re.compile(r"\b([0-9a-f]+) <[^>]*>$")


def normalize(text):
    text = BRANCH_TARGET.sub(lambda m: "0x" + m.group(1), text.strip())
    return " ".join(text.split())


def mnemonic(text):
    """The first word that is not a prefix."""
    for word in text.replace(",", " ").split():
        if word not in PREFIX_NAMES:
            return word
    return ""


def objdump_listing(path, extra_args=()):
    """Instructions [(address, bytes, text)] and ranges [(start, end)] as objdump decodes them."""
    result = subprocess.run([OBJDUMP, "-d", "-z", "-M", "intel", "--insn-width=15",
                             *extra_args, path], capture_output=True, text=True, check=True)
    instructions = []
    starts = []
    section_ends = []
    current_end = None
    section_start = False
    for line in result.stdout.splitlines():
        m = SECTION.match(line)
        if m:
            if current_end is not None:
                section_ends.append(current_end)
            current_end = None
            section_start = True
            continue
        m = LABEL.match(line)
        if m:
            starts.append(int(m.group(1), 16))
            section_start = False
            continue
        m = INSN.match(line) or BYTES_ONLY.match(line)
        if m:
            address = int(m.group(1), 16)
            if section_start:
                # A section without a symbol at its start is decoded from there too.
                starts.append(address)
                section_start = False
            data = bytes.fromhex(m.group(2))
            text = m.group(3) if m.re is INSN else ""
            instructions.append((address, data, normalize(text)))
            current_end = address + len(data)
    if current_end is not None:
        section_ends.append(current_end)
    ranges = []
    boundaries = sorted(set(starts) | set(section_ends))
    ends = sorted(section_ends)
    for start in sorted(set(starts)):
        following = bisect.bisect_right(boundaries, start)
        section = bisect.bisect_right(ends, start)
        if following == len(boundaries) or section == len(ends):
            continue
        ranges.append((start, min(boundaries[following], ends[section])))
    return instructions, ranges


def decoder_listing(tool, path, ranges, flat_base=None, runner=()):
    args = [*runner, tool, path, "--ranges"]
    if flat_base is not None:
        args += ["--flat", "%x" % flat_base]
    stdin = "".join("%x %x\n" % r for r in ranges)
    result = subprocess.run(args, input=stdin, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (tool, result.stderr))
    listing = {}
    for line in result.stdout.splitlines():
        address, length, known, target, text = line.split("\t", 4)
        listing[int(address, 16)] = (int(length, 16), known == "K",
                                     None if target == "-" else int(target, 16), text)
    return listing


def is_data(text):
    """Whether objdump shows the bytes as no instruction at all (rather than as one with a bad
    operand)."""
    word = mnemonic(text)
    return word in ("(bad)", ".byte", "") or word in PREFIX_NAMES


PREFIX_NAMES = {"lock", "rep", "repz", "repnz", "bnd", "data16", "addr16",
                "es", "cs", "ss", "ds", "fs", "gs", "xacquire", "xrelease"}


class Comparison:
    """objdump's instructions against the decoder's.

    With `strict` every length must agree (an executable's code). Otherwise (encodings built
    here) an instruction that objdump decodes and the decoder leaves as data is only counted as
    not covered; where objdump also sees data, the lengths must agree.
    """

    def __init__(self, name, strict=True):
        self.name = name
        self.strict = strict
        self.total = self.known = self.unknown = self.out_of_step = 0
        self.text_agrees = 0
        self.length_mismatches = []
        self.mnemonic_mismatches = []
        self.operand_mismatches = []
        self.not_covered = {}
        self.mnemonics = set()

    def run(self, reference, ours):
        for address, data, text in reference:
            self.total += 1
            mine = ours.get(address)
            if mine is None:
                # Past a length mismatch in the same range.
                self.out_of_step += 1
                continue
            length, known, _target, our_text = mine
            if not known and not self.strict and not is_data(text):
                self.not_covered.setdefault(mnemonic(text), (data, text))
                continue
            if length != len(data):
                self.length_mismatches.append((address, data, text,
                                               "length %d: %s" % (length, our_text)))
                continue
            if not known:
                self.unknown += 1
                continue
            self.known += 1
            self.mnemonics.add(mnemonic(our_text))
            if mnemonic(our_text) != mnemonic(text):
                self.mnemonic_mismatches.append((address, data, text, our_text))
            elif our_text != text:
                self.operand_mismatches.append((address, data, text, our_text))
            else:
                self.text_agrees += 1

    def report(self, limit=40):
        print("%s: %d instructions, %d known to the decoder (%d distinct mnemonics), %d shown "
              "as data; lengths differ on %d (%d more out of step after them); mnemonics "
              "differ on %d; operand text differs on %d; text agrees on %d" % (
                  self.name, self.total, self.known, len(self.mnemonics), self.unknown,
                  len(self.length_mismatches), self.out_of_step, len(self.mnemonic_mismatches),
                  len(self.operand_mismatches), self.text_agrees))
        if not self.strict:
            print("  not covered (objdump decodes, the decoder shows data): %d mnemonics, e.g. %s"
                  % (len(self.not_covered), " ".join(sorted(self.not_covered)[:30])))
        for title, rows in (("length", self.length_mismatches),
                            ("mnemonic", self.mnemonic_mismatches),
                            ("operands", self.operand_mismatches)):
            for address, data, text, ours in rows[:limit]:
                print("  %s mismatch at %08x  %-44s objdump: %-40s decoder: %s" % (
                    title, address, data.hex(" "), text, ours))
            if len(rows) > limit:
                print("  ... %d more %s mismatches" % (len(rows) - limit, title))

    def failed(self):
        return bool(self.length_mismatches or self.mnemonic_mismatches or
                    self.operand_mismatches or self.out_of_step)


def check_executable(tool, path, runner=()):
    reference, ranges = objdump_listing(path)
    if not reference:
        sys.exit("objdump listed no instruction of %s" % path)
    comparison = Comparison(os.path.basename(path))
    comparison.run(reference, decoder_listing(tool, path, ranges, runner=runner))
    comparison.report()
    return comparison


# ---- synthetic encodings ----------------------------------------------------------------------

PREFIXES = [0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3]
# ModRM forms: each mod with a plain base, a SIB byte and (mod 0) a bare displacement.
FORMS = [(0, 0), (0, 4), (0, 5), (1, 3), (1, 4), (2, 6), (2, 4), (3, 0), (3, 5)]


def modrms():
    return [(mod << 6) | (reg << 3) | rm for reg in range(8) for mod, rm in FORMS]


def sweep_candidates():
    rng = random.Random(20240601)
    tail = bytes([0x24, 0x78, 0x56, 0x34, 0x12, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33])
    cases = []
    one_byte = [op for op in range(256) if op not in PREFIXES and op != 0x0f]
    for op in one_byte:
        for modrm in modrms():
            cases.append(bytes([op, modrm]) + tail)
    for op in range(256):
        for prefix in (b"", b"\x66", b"\xf3", b"\xf2"):
            for modrm in modrms():
                cases.append(prefix + bytes([0x0f, op, modrm]) + tail)
    for escape in range(0xd8, 0xe0):
        for modrm in range(256):
            cases.append(bytes([escape, modrm]) + tail)
            cases.append(bytes([0x9b, escape, modrm]) + tail)
    for mod in range(3):
        for sib in range(256):
            cases.append(bytes([0x8b, (mod << 6) | 0x04, sib]) + tail)
    for modrm in range(256):
        cases.append(bytes([0x67, 0x8b, modrm]) + tail)
        cases.append(bytes([0x66, 0x67, 0x8b, modrm]) + tail)
    for prefix in PREFIXES:
        for op in one_byte:
            cases.append(bytes([prefix, op, 0x44]) + tail)
            cases.append(bytes([prefix, op, 0xc1]) + tail)
        for second in PREFIXES:
            cases.append(bytes([prefix, second, 0x8b, 0x04, 0x24]) + tail)
            cases.append(bytes([prefix, second, 0xa5]) + tail)
            cases.append(bytes([prefix, second, 0x0f, 0x10, 0x44]) + tail)
    # The row of hint nops and bound-register instructions after two prefixes, where objdump's
    # choice of the mandatory prefix shows in the text.
    for first in (0x66, 0x67, 0xf2, 0xf3):
        for second in (0x66, 0x67, 0xf2, 0xf3):
            for op in range(0x18, 0x20):
                for modrm in modrms():
                    cases.append(bytes([first, second, 0x0f, op, modrm]) + tail)
    for count in range(10, 16):
        cases.append(bytes([0x66] * count) + b"\x90" + tail)
        cases.append(bytes([0x3e] * count) + b"\x8b\x80" + tail)
    for _ in range(30000):
        count = rng.choice([0, 0, 0, 1, 1, 2])
        data = bytes(rng.choice(PREFIXES) for _ in range(count))
        if rng.random() < 0.4:
            data += b"\x0f"
        data += bytes(rng.randrange(256) for _ in range(15))
        cases.append(data)
    return cases


def check_sweep(tool):
    cases = sweep_candidates()
    folder = tempfile.mkdtemp()
    source = os.path.join(folder, "sweep.s")
    obj = os.path.join(folder, "sweep.o")
    flat = os.path.join(folder, "sweep.bin")
    with open(source, "w") as f:
        f.write(".text\n")
        for i, data in enumerate(cases):
            f.write("c%d: .byte %s\n" % (i, ",".join(str(b) for b in data)))
    subprocess.run([ASSEMBLER, "--32", "-o", obj, source], check=True)
    with open(flat, "wb") as f:
        f.write(b"".join(cases))
    reference, ranges = objdump_listing(obj)
    # Only each case's first instruction: the rest are its filler bytes.
    starts = {start for start, _end in ranges}
    reference = [insn for insn in reference if insn[0] in starts]
    comparison = Comparison("synthetic encodings (%d cases)" % len(cases), strict=False)
    comparison.run(reference, decoder_listing(tool, flat, ranges, flat_base=0))
    comparison.report(limit=60)
    return comparison


def main():
    args = sys.argv[1:]
    runner = []
    if len(args) >= 2 and args[0] == "--runner":
        runner = [args[1]]
        args = args[2:]
    if len(args) == 2 and args[0] == "--sweep":
        results = [check_sweep(args[1])]
    elif len(args) >= 2:
        tool, executables = args[0], args[1:]
        for path in executables:
            if not os.path.exists(path):
                sys.exit("%s is missing: build the windows preset first (scripts/build.sh windows)"
                         % path)
        results = [check_executable(tool, path, runner) for path in executables]
    else:
        sys.exit(__doc__)
    failed = sum(1 for r in results if r.failed())
    print("%d passed, %d failed" % (len(results) - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
