// The "disassembling" section of a bug report: the code of the failing function around the
// failure address, one line per instruction.
//
// Line layout (a fixed column layout, nothing aligned beyond it):
//   column 0       ">" on the failure line, a blank on every other line
//   columns 1-8    the instruction's address, 8 lower-case hex digits
//   columns 9-10   two blanks
//   columns 11-55  its bytes, two lower-case hex digits and a blank each, padded with blanks to
//                  the width of 15 bytes
//   column 56 on   its text as the x86 decoder writes it
// for example
//   ">0040123a  8b 45 f4" + 37 blanks + "mov eax,DWORD PTR [ebp-0xc]".
// A line "[...]" stands for lines left out. Lines never hold a colon in column 19, so no
// section line reads as a header line.
//
// The window with limit n (LimitDisAsm): at most n lines after the failure line, and a last
// "[...]" line when further code follows them; before it all lines, unless the lines up to and
// including the failure line are more than n * 12 / 10 (6 for n = 5): then only the n nearest
// ones, after a first "[...]" line.
#pragma once

#include "core/x86/x86_decoder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view kDisasmElision = "[...]";
inline constexpr std::size_t kDisasmTextColumn = 56;

// The longest line FormatDisasmLine writes, without a line break.
inline constexpr std::size_t kMaxDisasmLineSize = kDisasmTextColumn + kX86TextCapacity - 1;

// Which lines of a function's listing the section shows.
struct DisasmWindow {
    std::size_t first = 0;     // index of the first line shown
    std::size_t end = 0;       // one past the last line shown
    bool elidedBefore = false; // a "[...]" line comes first
    bool elidedAfter = false;  // a "[...]" line comes last
};

// The window around line `failureIndex` of `lineCount` lines, with limit `limit`; an empty
// window when failureIndex is not a line.
DisasmWindow SelectDisasmWindow(std::size_t lineCount, std::size_t failureIndex,
                                unsigned limit) noexcept;

// Writes one line (without a line break) to the start of `out` and returns its size; returns 0
// and writes nothing when it does not fit or `bytes` is empty or longer than 15 bytes.
std::size_t FormatDisasmLine(std::uint32_t address, std::span<const std::uint8_t> bytes,
                             std::string_view text, bool failure, std::span<char> out) noexcept;

// Writes the section's lines for a failing function whose bytes `code` start with its first
// instruction at `codeAddress`: the instructions decoded from there on, the one that holds
// `failureAddress` marked, cut to the window for `limit`. Lines are separated by CR LF, without
// a break after the last. Returns the size written; 0 when failureAddress lies outside `code`
// or the lines do not fit. Allocates nothing, for the crash path.
std::size_t WriteDisassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                             std::uint32_t failureAddress, unsigned limit,
                             std::span<char> out) noexcept;

// WriteDisassembly into a new string, for code that may allocate; empty when it writes nothing.
std::string Disassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                        std::uint32_t failureAddress, unsigned limit);

} // namespace core
