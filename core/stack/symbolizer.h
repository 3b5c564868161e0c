// What a call-stack entry shows about a code address of a module: the function and the offset
// into it, the unit (source file) and line, and the line's distance from the function's first
// line. Functions come from the COFF symbol table, else from the nearest export; units and lines
// from the DWARF line table; the functions inlined at an address from the index of inlined calls
// that the build keeps (.debug_inlined, see InlineIndex), or, if asked, in a copy as linked,
// which has none, from its .debug_info. Whatever the module does not tell stays empty.
#pragma once

#include "core/dwarf/dwarf_lines.h"
#include "core/dwarf/inline_index.h"
#include "core/dwarf/report_tables.h"
#include "core/image/coff_symbols.h"
#include "core/image/pe_exports.h"
#include "core/image/pe_image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace core {

// One address, described.
struct SymbolInfo {
    std::string function; // demangled, no stdcall suffix ("wWinMain"); empty when unknown
    std::optional<std::uint32_t> functionOffset; // the address less the function's start
    bool fromExport = false;                     // the name is the nearest export's
    std::string unit;                            // the source file's path, as recorded
    std::optional<std::uint32_t> line;           // the source line, never 0
    // The line less the line of the function's first address, when both are in the same unit.
    std::optional<std::int64_t> lineDistance;
    bool inlined = false; // an entry of a function inlined at this address
};

class Symbolizer {
public:
    // Reads the tables of the module in `bytes`, which must outlive the symbolizer. A file
    // (PeLayout::File) gives everything it holds; a mapped module (PeLayout::Loaded) lacks the
    // COFF symbol and string tables, and with them the long names of the debug sections, so it
    // gives its exports only. Bytes that are not a PE image give a symbolizer that knows
    // nothing. Allocates: run it off the failing thread.
    //
    // `deriveInlines` (DeriveReportTablesFromDebugInfo) lets a copy as linked, which keeps no
    // index, have one derived from its .debug_info as the build derives it: a tool's choice,
    // since that takes about a second for a large program, too long for the reporter. Passed
    // in, so that a program that never derives (the reporter) does not carry that code.
    using InlineDeriver = ReportTables (*)(const PeImage& image, const DwarfLineTable& lines);
    Symbolizer(std::span<const std::uint8_t> bytes, PeLayout layout,
               InlineDeriver deriveInlines = nullptr);

    // The address `rva` (module-relative) described. Allocates (names are demangled here);
    // changes nothing, so several threads may describe addresses at once.
    SymbolInfo Describe(std::uint32_t rva) const;
    // The entries a call stack shows for `rva`, innermost first: each function inlined there,
    // with its own unit, line and distance from its declaration's line, then the function the
    // code lies in (Describe's entry, but with the line of the outermost inlined call and its
    // distance). Just Describe's entry where nothing is inlined. Allocates; changes nothing.
    void DescribeChain(std::uint32_t rva, std::vector<SymbolInfo>& entries) const;

    bool IsImage() const noexcept { return image_.has_value(); }
    const FunctionTable& Functions() const noexcept { return functions_; }
    const DwarfLineTable& Lines() const noexcept { return lines_; }
    const ExportTable& Exports() const noexcept { return exports_; }
    const InlineIndex& Inlined() const noexcept { return inlined_; }

private:
    // The distance of `line` of `file` from the line at `start`, the function's first address.
    std::optional<std::int64_t> Distance(std::optional<std::uint32_t> start, std::uint32_t file,
                                         std::uint32_t line) const;

    std::optional<PeImage> image_;
    FunctionTable functions_;
    DwarfLineTable lines_;
    ExportTable exports_;
    InlineIndex inlined_;
    // Derived from .debug_info when the image keeps no index: the index, and the line table
    // whose files the index names, which gives the same rows as lines_.
    ReportTables derived_;
    std::optional<DwarfLineTable> derivedLines_;
    const DwarfLineTable& ChainLines() const { return derivedLines_ ? *derivedLines_ : lines_; }
};

} // namespace core
