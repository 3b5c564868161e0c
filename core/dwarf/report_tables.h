// The symbol tables the shipped executable keeps for its bug reports, derived by the build from
// the DWARF of the unstripped copy: a line table re-encoded with only what DwarfLineTable reads
// (one DWARF 5 unit, files deduplicated by path), and the index of inlined calls (InlineIndex)
// whose files are that table's.
#pragma once

#include "core/dwarf/dwarf_inline.h"
#include "core/dwarf/dwarf_lines.h"

#include <cstdint>
#include <vector>

namespace core {

struct ReportTables {
    std::vector<std::uint8_t> line;    // .debug_line
    std::vector<std::uint8_t> lineStr; // .debug_line_str, the line table's names
    std::vector<std::uint8_t> inlined; // .debug_inlined
};

// From the tables of one image (`inlines` read with `lines`). For every address, the line table
// written gives the same row (file path and line) as `lines`, and the index the same chain of
// inlined functions, call files and lines as `inlines` describes, names as stored. Takes time in
// the number of rows and ranges, not of addresses; the same input gives the same bytes.
ReportTables DeriveReportTables(const DwarfLineTable& lines, const InlineTable& inlines,
                                std::uint64_t imageBase);

// The same from a copy as linked: its inlined calls read from its .debug_info with `lines`, its
// line table.
ReportTables DeriveReportTablesFromDebugInfo(const PeImage& image, const DwarfLineTable& lines);

} // namespace core
