// Functions and their extents from a PE file's COFF symbol table, and their names as a developer
// reads them (demangled, without the i386 C symbols' leading underscore).
#pragma once

#include "core/image/pe_image.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// One record of the symbol table (auxiliary records are skipped over).
struct CoffSymbol {
    std::string_view name;
    std::uint32_t value = 0;
    std::int16_t section = 0; // 1-based; 0 undefined, negative absolute or debugging
    std::uint16_t type = 0;
    std::uint8_t storageClass = 0;
    std::uint8_t auxCount = 0;
};

// Every primary record of the image's symbol table, in table order. A record whose long name
// lies outside the string table gets an empty name.
std::vector<CoffSymbol> ReadCoffSymbols(const PeImage& image);

// Whether a symbol names code: defined in a code section, and either typed as a function or
// external (hand-written assembly routines such as ___chkstk_ms carry no type). Section symbols
// and local labels (static, untyped) are not functions.
bool IsFunctionSymbol(const CoffSymbol& symbol, const PeImage& image) noexcept;

// A function: where it starts and how far it runs, which is to the next symbol of its code
// section (a function, or the section symbol where the next object file's code begins) or the
// section's end. The records carry no sizes that the linker fills in.
struct FunctionSymbol {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    std::string_view name; // as stored: mangled, with the leading underscore
    bool external = false;
};

// The image's functions in address order, so that lookups are binary searches.
class FunctionTable {
public:
    FunctionTable() = default;
    // Reads the functions of `image`; nothing when it has no symbol table.
    static FunctionTable Read(const PeImage& image);

    // Sorted by address; symbols at one address (aliases) share an extent, the external ones
    // first, then in table order.
    std::span<const FunctionSymbol> Functions() const noexcept { return functions_; }
    // The function whose extent holds `rva` (of aliases the first), or null.
    const FunctionSymbol* Find(std::uint32_t rva) const noexcept;

private:
    std::vector<FunctionSymbol> functions_;
};

// The name that nm -C and addr2line -C show for a symbol: without the leading underscore where
// the target prefixes C names with one (`leadingUnderscore`, i386), C++ names demangled (clone
// suffixes such as ".cold" become " [clone .cold]"), a stdcall "@n" suffix kept. A name that
// does not demangle keeps its spelling; a name is never made empty. Demangling allocates
// (abi::__cxa_demangle), so this belongs on a thread that may allocate, never in the failing
// thread.
std::string DisplaySymbolName(std::string_view name, bool leadingUnderscore);

// A stdcall function's name ends in "@" and the size of its arguments, which debuggers do not
// show: `name` without it ("_wWinMain@16" becomes "_wWinMain"). Never empty unless `name` is.
std::string_view WithoutStdcallSuffix(std::string_view name) noexcept;

} // namespace core
