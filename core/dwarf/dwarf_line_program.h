// The encoding of DWARF line programs (.debug_line): the opcodes and the DWARF 5 entry contents
// that the line table's reader reads and the build's compact writer writes.
#pragma once

#include <cstdint>

namespace core::dwarf_line {

// Standard opcodes.
inline constexpr std::uint8_t kCopy = 1;
inline constexpr std::uint8_t kAdvancePc = 2;
inline constexpr std::uint8_t kAdvanceLine = 3;
inline constexpr std::uint8_t kSetFile = 4;
inline constexpr std::uint8_t kConstAddPc = 8;
inline constexpr std::uint8_t kFixedAdvancePc = 9;
// Extended opcodes.
inline constexpr std::uint8_t kEndSequence = 1;
inline constexpr std::uint8_t kSetAddress = 2;
inline constexpr std::uint8_t kDefineFile = 3;
// Entry content types of directories and files (DWARF 5), and the forms the writer uses.
inline constexpr std::uint64_t kContentPath = 1;
inline constexpr std::uint64_t kContentDirectoryIndex = 2;
inline constexpr std::uint64_t kFormUdata = 0x0f;
inline constexpr std::uint64_t kFormLineStrp = 0x1f;

} // namespace core::dwarf_line
