// The chain of inlined functions at a code address, from the DWARF debugging information
// (.debug_info, versions 2 to 5, with its abbreviations, strings, address and range lists), as
// addr2line -f -i -C prints it: the innermost inlined function with the line the line table
// gives, then each function it was inlined into with the file and line of the inlined call,
// ending with the function the code lies in.
#pragma once

#include "core/dwarf/dwarf_lines.h"
#include "core/image/pe_image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The sections the reader reads; any may be empty.
struct DwarfInfoSections {
    std::span<const std::uint8_t> info;
    std::span<const std::uint8_t> abbrev;
    std::span<const std::uint8_t> str;
    std::span<const std::uint8_t> lineStr;
    std::span<const std::uint8_t> strOffsets;
    std::span<const std::uint8_t> addr;
    std::span<const std::uint8_t> ranges;   // DWARF 2 to 4
    std::span<const std::uint8_t> rnglists; // DWARF 5

    // The sections of `image` (a file: its long section names need the string table).
    static DwarfInfoSections Of(const PeImage& image);
};

// One entry of the chain.
struct InlineFrame {
    // As a debugger shows it: a C++ linkage name demangled, else the name qualified by its
    // namespaces and types; never a stdcall suffix ("@16"); empty when unnamed.
    std::string function;
    std::string unit;                  // the source file's path, as the line table records it
    std::optional<std::uint32_t> line; // never 0
    bool inlined = false;              // an inlined call, not the function the code lies in
};

class InlineTable {
public:
    InlineTable() = default;

    // Indexes the functions with code and the inlined calls in them. The sections must outlive
    // the table; `lines` resolves the units' call files (its index is stored) and must be read
    // from the same image. Units that do not parse are skipped, and reading stops where a
    // unit's length is not sound. Time linear in .debug_info's size; allocates.
    static InlineTable Read(const DwarfInfoSections& sections, std::uint64_t imageBase,
                            std::uint32_t imageSize, const DwarfLineTable& lines);
    static InlineTable Read(const PeImage& image, const DwarfLineTable& lines);

    // The chain at `rva` (module-relative), innermost first, into `chain` (cleared first);
    // empty when no function of the DWARF holds the address. The innermost entry's unit and
    // line come from `lines` (the same table as Read's). Allocates (the names and paths, and
    // demangling), so it runs where the symbolizer does; changes nothing.
    // `demangle` false keeps C++ linkage names as stored (for a build step that would keep
    // them in a table of its own).
    void Describe(std::uint32_t rva, const DwarfLineTable& lines, std::vector<InlineFrame>& chain,
                  bool demangle = true) const;

    std::size_t FunctionCount() const noexcept { return rootNodes_; }
    std::size_t InlinedCount() const noexcept { return nodes_.size() - rootNodes_; }

    // The nodes (see Node) of the chain at `rva`, the function the code lies in first and the
    // innermost inlined call last, into `path` (cleared first); empty as Describe's chain is.
    void Path(std::uint32_t rva, std::vector<std::uint32_t>& path) const;
    // The name of a node's function, as Describe gives it.
    std::string NodeName(std::uint32_t node, bool demangle) const;
    // The file (for DwarfLineTable::File) and line where a node's function is declared, from
    // the first DIE of its origins that says; UINT32_MAX and 0 when none does.
    std::pair<std::uint32_t, std::uint32_t> NodeDeclaration(std::uint32_t node) const;

    // The index's records, public for the reader's helpers.
    // A DIE that names something: a function, an inlined call, a namespace, a type.
    struct Scope {
        std::uint64_t offset = 0;          // in .debug_info
        std::uint64_t origin = 0;          // the abstract origin or the declaration; 0 none
        std::uint32_t parent = UINT32_MAX; // the enclosing namespace or type
        std::uint16_t tag = 0;
        std::string_view name;
        std::string_view linkageName;
        std::uint32_t declFile = UINT32_MAX; // for DwarfLineTable::File
        std::uint32_t declLine = 0;
    };
    // A function with code or an inlined call, with its ranges.
    struct Node {
        std::uint32_t scope = 0;
        std::uint32_t parent = UINT32_MAX; // the enclosing node; none for a function
        std::uint32_t end = 0;             // one past the last node of the subtree
        std::uint32_t firstRange = 0;
        std::uint32_t rangeCount = 0;
        std::uint32_t callFile = UINT32_MAX; // for DwarfLineTable::File
        std::uint32_t callLine = 0;
    };
    struct Range {
        std::uint32_t start;
        std::uint32_t end;
        std::uint32_t node;
    };
    const std::vector<Node>& Nodes() const noexcept { return nodes_; }
    // Every node's ranges, each node's together.
    const std::vector<Range>& Ranges() const noexcept { return ranges_; }

private:
    std::string NameOf(std::uint32_t scope, bool demangle) const;
    // The scope that `scope`'s origin link names; UINT32_MAX when none.
    std::uint32_t Origin(std::uint32_t scope) const noexcept;

    std::vector<Scope> scopes_; // by DIE offset
    std::vector<Node> nodes_;   // per unit in DIE order: a node's subtree follows it
    std::vector<Range> ranges_; // of the nodes, each node's together
    std::vector<Range> roots_;  // the ranges of the functions, by address
    std::size_t rootNodes_ = 0;
};

} // namespace core
