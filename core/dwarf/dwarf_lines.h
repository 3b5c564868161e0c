// Source files and lines from the DWARF line table (.debug_line, versions 2 to 5), as an index
// from code addresses to rows. The strings stay in the sections (views); reading copies only
// the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The sections a line table reads. DWARF 5 names its files and folders in .debug_line_str;
// .debug_str serves producers that use DW_FORM_strp there.
struct DwarfLineSections {
    std::span<const std::uint8_t> line;
    std::span<const std::uint8_t> lineStr;
    std::span<const std::uint8_t> str;
};

// A file of the table: its name and folder as recorded, and the unit's compilation folder
// (DWARF 5 records it as folder 0; older versions keep it outside the line table, so it stays
// empty for them).
struct DwarfFile {
    std::string_view compDir;
    std::string_view dir;
    std::string_view name;

    // The path as the binary utilities print it: the name when it is absolute, else joined with
    // "/" after its folder, and after the compilation folder when the folder is relative.
    std::string Path() const;
};

// What the table says about one address.
struct DwarfLine {
    std::uint32_t file = 0; // index for DwarfLineTable::File
    std::uint32_t line = 0; // 0: the code belongs to no source line
};

// The rows of all line programs, by address. Addresses are image-relative (RVAs): a row's
// address less the image base; sequences that do not lie inside the image are left out (the
// linker sets those of discarded code to 0).
class DwarfLineTable {
public:
    DwarfLineTable() = default;
    // Reads every unit of `sections.line` that parses; a unit that does not is skipped whole
    // when its length is sound, else reading stops there. Takes time linear in the sections'
    // size (plus sorting the sequences).
    static DwarfLineTable Read(const DwarfLineSections& sections, std::uint64_t imageBase,
                               std::uint32_t imageSize);

    // The row in force at `rva`: the last row at the greatest address not above it, within a
    // sequence that holds `rva`; nothing outside every sequence.
    std::optional<DwarfLine> Find(std::uint32_t rva) const noexcept;
    const DwarfFile& File(std::uint32_t index) const noexcept;
    // The index for File of file `number` of the unit whose program starts at `unitOffset` in
    // .debug_line (a unit's DW_AT_stmt_list), numbered as that unit's version numbers them (as
    // DW_AT_call_file and DW_AT_decl_file do); nothing when there is no such unit or file.
    std::optional<std::uint32_t> UnitFile(std::uint64_t unitOffset,
                                          std::uint64_t number) const noexcept;
    std::size_t RowCount() const noexcept { return rows_.size(); }
    std::size_t FileCount() const noexcept { return files_.size(); }

    // One row, or the end of a sequence.
    struct Row {
        std::uint32_t rva;
        std::uint32_t line;
        std::uint32_t file; // UINT32_MAX: a file the unit does not list
        bool end;
    };
    // Every row Find looks at, by address: each sequence's rows, one per address, closed by its
    // end row; sequences do not overlap.
    std::span<const Row> Rows() const noexcept { return rows_; }

private:
    struct Unit {
        std::size_t offset;
        std::size_t firstFile;
        std::size_t fileCount;
        std::uint16_t version;
    };

    std::vector<Row> rows_; // sequences one after the other, each closed by an end row
    std::vector<DwarfFile> files_;
    std::vector<Unit> units_; // in section order, so by offset
};

} // namespace core
