// An IA-32 instruction decoder (32-bit protected mode) for the disassembly section of a bug
// report. It knows the general-purpose instructions, x87, the MMX, SSE and SSE2 forms that gcc
// emits for i686 and the bound-register instructions, and writes Intel syntax in the form of
// `objdump -d -M intel`, lower case, with a single blank after the mnemonic: "mov eax,DWORD PTR
// [ebp-0xc]", "call 0x401234".
//
// It runs on the crash path: it allocates nothing, takes no lock, reads nothing outside the
// given bytes and never more than 15 of them for one instruction.
//
// Bytes it cannot name come back as data (`known` false), consumed the way objdump consumes
// them so that a listing stays in step with objdump's:
// - an instruction cut off by the end of the bytes: one byte, ".byte 0x8b" (or the name of the
//   prefix it starts with, "data16"; an fwait in front stays a known "fwait");
// - an invalid or unsupported opcode: "(bad)", covering its prefixes and opcode bytes (for an
//   x87 escape also its ModRM operand);
// - an instruction with an operand objdump cannot name (a segment register beyond gs, a bound
//   register beyond bnd3): "(bad)" over the whole instruction; a bound-register instruction with
//   16-bit addressing: "(bad)" up to its ModRM byte;
// - an instruction longer than 15 bytes: "(bad)", 15 bytes;
// - a run of 14 prefixes without an opcode: the prefixes' names, 14 bytes.
// Prefixes that the instruction does not use stand in front of its mnemonic ("data16", "cs",
// "repz", ...), as objdump shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace core {

// The longest IA-32 instruction.
inline constexpr std::size_t kMaxX86InstructionLength = 15;

// A text buffer of this size holds every text the decoder writes, its terminating NUL included.
inline constexpr std::size_t kX86TextCapacity = 192;

// What DecodeX86 found at one address.
struct X86Instruction {
    std::uint8_t length = 0;  // bytes taken: 1 to 15 (0 only for no bytes at all)
    bool known = false;       // false: the bytes are shown as data
    bool hasTarget = false;   // a relative jump, call or loop
    std::uint32_t target = 0; // its destination address
    std::size_t textSize = 0; // characters written, without the NUL
};

// Decodes the instruction at the start of `code`, whose first byte lies at `address`, and writes
// its text NUL-terminated into `text`, cut short if `text` is smaller than kX86TextCapacity.
X86Instruction DecodeX86(std::span<const std::uint8_t> code, std::uint32_t address,
                         std::span<char> text) noexcept;

// DecodeX86 with the text in a string, for code that may allocate.
struct X86Decoded {
    X86Instruction instruction;
    std::string text;
};
X86Decoded DecodeX86(std::span<const std::uint8_t> code, std::uint32_t address);

} // namespace core
