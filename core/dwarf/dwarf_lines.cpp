#include "core/dwarf/dwarf_lines.h"

#include "core/byte_reader.h"
#include "core/dwarf/dwarf_forms.h"
#include "core/dwarf/dwarf_line_program.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::uint32_t kNoFile = UINT32_MAX;

using namespace dwarf_line;

bool IsAbsolute(std::string_view path) noexcept {
    return path.starts_with('/') || path.starts_with('\\') ||
           (path.size() >= 2 && path[1] == ':' &&
            ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

// One attribute value of a DWARF 5 directory or file entry: a string or a number. Strings
// through string offsets (DW_FORM_strx*) need .debug_info's base and stay unknown.
struct FormValue {
    std::string_view text;
    std::uint64_t number = 0;
};

bool ReadForm(ByteReader& reader, std::uint64_t form, const DwarfFormSizes& sizes,
              const DwarfLineSections& sections, FormValue& value) {
    DwarfFormValue raw;
    // Entry formats have no abbreviation, so no implicit constant.
    if (form == kDwarfFormImplicitConst || !ReadDwarfForm(reader, form, 0, sizes, raw)) {
        return false;
    }
    switch (raw.kind) {
    case DwarfFormKind::String:
        value.text = raw.text;
        break;
    case DwarfFormKind::StringOffset:
        value.text = CStringAt(sections.str, raw.number).value_or(std::string_view());
        break;
    case DwarfFormKind::LineString:
        value.text = CStringAt(sections.lineStr, raw.number).value_or(std::string_view());
        break;
    default:
        value.number = raw.number;
        break;
    }
    return true;
}

// A sequence read from a program, waiting to be sorted in with the others.
struct Sequence {
    std::uint32_t start;
    std::uint32_t end;
    std::size_t first; // in the collected rows
    std::size_t count;
};

class UnitReader {
public:
    UnitReader(const DwarfLineSections& sections, std::uint64_t imageBase, std::uint32_t imageSize,
               std::vector<DwarfFile>& files, std::vector<DwarfLineTable::Row>& collected,
               std::vector<Sequence>& sequences)
        : sections_(sections), imageBase_(imageBase), imageSize_(imageSize), files_(files),
          collected_(collected), sequences_(sequences) {}

    // Reads the unit in `unit` (after its length field); false when its header does not parse.
    bool Read(std::span<const std::uint8_t> unit, std::size_t offsetSize) {
        ByteReader reader(unit);
        version_ = reader.U16();
        if (version_ < 2 || version_ > 5) {
            return false;
        }
        std::uint8_t addressSize = 4;
        if (version_ >= 5) {
            addressSize = reader.U8();
            reader.Skip(1); // segment selector size
        }
        const std::uint64_t headerLength = reader.Fixed(offsetSize);
        if (!reader.Ok() || headerLength > reader.Remaining()) {
            return false;
        }
        const std::size_t programStart = reader.Offset() + static_cast<std::size_t>(headerLength);
        ByteReader header(unit.first(programStart), reader.Offset());
        minInstructionLength_ = header.U8();
        maxOps_ = version_ >= 4 ? header.U8() : 1;
        header.Skip(1); // default_is_stmt: the lookups use every row
        lineBase_ = static_cast<std::int8_t>(header.U8());
        lineRange_ = header.U8();
        opcodeBase_ = header.U8();
        standardLengths_ = header.Bytes(opcodeBase_ > 0 ? opcodeBase_ - 1u : 0u);
        if (!header.Ok() || lineRange_ == 0 || opcodeBase_ == 0) {
            return false;
        }
        fileBase_ = files_.size();
        const bool tables = version_ >= 5
                                ? ReadEntryTables(header, {version_, addressSize, offsetSize})
                                : ReadOldTables(header);
        if (!tables) {
            files_.resize(fileBase_);
            return false;
        }
        fileCount_ = files_.size() - fileBase_;
        RunProgram(ByteReader(unit, programStart));
        return true;
    }

    std::size_t FileBase() const noexcept { return fileBase_; }
    std::size_t FileCount() const noexcept { return fileCount_; }
    std::uint16_t Version() const noexcept { return version_; }

private:
    bool ReadOldTables(ByteReader& header) {
        std::vector<std::string_view> dirs;
        for (std::string_view dir = header.CString(); header.Ok() && !dir.empty();
             dir = header.CString()) {
            dirs.push_back(dir);
        }
        for (std::string_view name = header.CString(); header.Ok() && !name.empty();
             name = header.CString()) {
            const std::uint64_t dir = header.Uleb();
            header.Uleb(); // modification time
            header.Uleb(); // length
            // Folder 0 is the compilation folder, which only .debug_info names.
            files_.push_back({{},
                              dir >= 1 && dir <= dirs.size()
                                  ? dirs[static_cast<std::size_t>(dir - 1)]
                                  : std::string_view(),
                              name});
        }
        return header.Ok();
    }

    // DWARF 5: a format (pairs of content type and form) and then the entries, for folders and
    // then for files.
    bool ReadEntryTables(ByteReader& header, const DwarfFormSizes& sizes) {
        std::vector<std::string_view> dirs;
        for (int table = 0; table < 2; ++table) {
            const std::uint8_t formatCount = header.U8();
            std::vector<std::pair<std::uint64_t, std::uint64_t>> format;
            for (std::uint8_t i = 0; i < formatCount; ++i) {
                const std::uint64_t type = header.Uleb();
                format.emplace_back(type, header.Uleb());
            }
            const std::uint64_t count = header.Uleb();
            // Every form takes at least one byte, so the count cannot exceed what is left.
            if (!header.Ok() || (count > 0 && (format.empty() || count > header.Remaining()))) {
                return false;
            }
            for (std::uint64_t entry = 0; entry < count; ++entry) {
                std::string_view path;
                std::uint64_t dir = 0;
                for (const auto& [type, form] : format) {
                    FormValue value;
                    if (!ReadForm(header, form, sizes, sections_, value)) {
                        return false;
                    }
                    if (type == kContentPath) {
                        path = value.text;
                    } else if (type == kContentDirectoryIndex) {
                        dir = value.number;
                    }
                }
                if (table == 0) {
                    dirs.push_back(path);
                } else {
                    files_.push_back({dirs.empty() ? std::string_view() : dirs[0],
                                      dir < dirs.size() ? dirs[static_cast<std::size_t>(dir)]
                                                        : std::string_view(),
                                      path});
                }
            }
        }
        return true;
    }

    std::uint32_t GlobalFile(std::uint64_t file) const noexcept {
        const std::uint64_t count = files_.size() - fileBase_;
        // Before DWARF 5, files count from 1.
        const std::uint64_t index = version_ >= 5 ? file : file - 1;
        if ((version_ < 5 && file == 0) || index >= count || fileBase_ + index >= kNoFile) {
            return kNoFile;
        }
        return static_cast<std::uint32_t>(fileBase_ + index);
    }

    void Advance(std::uint64_t operations) noexcept {
        if (maxOps_ <= 1) {
            address_ += minInstructionLength_ * operations;
            return;
        }
        const std::uint64_t total = opIndex_ + operations;
        address_ += minInstructionLength_ * (total / maxOps_);
        opIndex_ = total % maxOps_;
    }

    void AddRow(bool end) {
        pending_.push_back({address_, static_cast<std::uint32_t>(line_), GlobalFile(file_), end});
    }

    void RunProgram(ByteReader program) {
        ResetState();
        while (program.Ok() && !program.AtEnd()) {
            const std::uint8_t opcode = program.U8();
            if (opcode >= opcodeBase_) {
                const std::uint8_t adjusted = static_cast<std::uint8_t>(opcode - opcodeBase_);
                Advance(adjusted / lineRange_);
                line_ += static_cast<std::uint64_t>(lineBase_ + adjusted % lineRange_);
                AddRow(false);
                continue;
            }
            switch (opcode) {
            case 0:
                if (!Extended(program)) {
                    return;
                }
                break;
            case kCopy:
                AddRow(false);
                break;
            case kAdvancePc:
                Advance(program.Uleb());
                break;
            case kAdvanceLine:
                line_ += static_cast<std::uint64_t>(program.Sleb());
                break;
            case kSetFile:
                file_ = program.Uleb();
                break;
            case kConstAddPc:
                Advance((255u - opcodeBase_) / lineRange_);
                break;
            case kFixedAdvancePc:
                address_ += program.U16();
                opIndex_ = 0;
                break;
            default:
                // Column, stmt, basic block, prologue, epilogue, isa, and opcodes this reader
                // does not know: skip their operands as the header declares them.
                for (std::uint8_t i = 0; i < standardLengths_[opcode - 1u]; ++i) {
                    program.Uleb();
                }
                break;
            }
        }
    }

    bool Extended(ByteReader& program) {
        const std::uint64_t length = program.Uleb();
        ByteReader operation(program.Bytes(length));
        if (!program.Ok()) {
            return false;
        }
        if (length == 0) {
            return true;
        }
        switch (operation.U8()) {
        case kEndSequence:
            AddRow(true);
            FinishSequence();
            ResetState();
            break;
        case kSetAddress:
            if (length - 1 >= 1 && length - 1 <= 8) {
                address_ = operation.Fixed(static_cast<std::size_t>(length - 1));
                opIndex_ = 0;
            }
            break;
        case kDefineFile: {
            const std::string_view name = operation.CString();
            operation.Uleb(); // folder: the old tables' folders are no longer at hand here
            if (operation.Ok()) {
                files_.push_back({{}, {}, name});
            }
            break;
        }
        default: // set_discriminator and vendor extensions
            break;
        }
        return true;
    }

    void ResetState() noexcept {
        address_ = 0;
        opIndex_ = 0;
        file_ = 1;
        line_ = 1;
        pending_.clear();
    }

    // Keeps the sequence when it lies inside the image, as rows in address order with only the
    // last of several rows at one address (the one in force there).
    void FinishSequence() {
        const PendingRow end = pending_.back();
        pending_.pop_back();
        std::stable_sort(
            pending_.begin(), pending_.end(),
            [](const PendingRow& a, const PendingRow& b) { return a.address < b.address; });
        if (pending_.empty() || pending_.front().address < imageBase_ ||
            end.address - imageBase_ > imageSize_ || pending_.front().address >= end.address) {
            return;
        }
        Sequence sequence{static_cast<std::uint32_t>(pending_.front().address - imageBase_),
                          static_cast<std::uint32_t>(end.address - imageBase_), collected_.size(),
                          0};
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const PendingRow& row = pending_[i];
            if (row.address >= end.address) {
                break;
            }
            if (i + 1 < pending_.size() && pending_[i + 1].address == row.address) {
                continue;
            }
            collected_.push_back(
                {static_cast<std::uint32_t>(row.address - imageBase_), row.line, row.file, false});
            ++sequence.count;
        }
        sequences_.push_back(sequence);
    }

    struct PendingRow {
        std::uint64_t address;
        std::uint32_t line;
        std::uint32_t file;
        bool end;
    };

    const DwarfLineSections& sections_;
    std::uint64_t imageBase_;
    std::uint32_t imageSize_;
    std::vector<DwarfFile>& files_;
    std::vector<DwarfLineTable::Row>& collected_;
    std::vector<Sequence>& sequences_;

    std::uint16_t version_ = 0;
    std::uint8_t minInstructionLength_ = 1;
    std::uint8_t maxOps_ = 1;
    std::int8_t lineBase_ = 0;
    std::uint8_t lineRange_ = 1;
    std::uint8_t opcodeBase_ = 1;
    std::span<const std::uint8_t> standardLengths_;
    std::size_t fileBase_ = 0;
    std::size_t fileCount_ = 0;

    std::uint64_t address_ = 0;
    std::uint64_t opIndex_ = 0;
    std::uint64_t file_ = 1;
    std::uint64_t line_ = 1;
    std::vector<PendingRow> pending_;
};

} // namespace

std::string DwarfFile::Path() const {
    if (name.empty() || IsAbsolute(name)) {
        return std::string(name);
    }
    std::string_view subdir = dir;
    std::string_view base;
    if (subdir.empty() || !IsAbsolute(subdir)) {
        base = compDir;
    }
    if (base.empty()) {
        base = subdir;
        subdir = {};
    }
    if (base.empty()) {
        return std::string(name);
    }
    std::string path(base);
    if (!subdir.empty()) {
        path += '/';
        path += subdir;
    }
    path += '/';
    path += name;
    return path;
}

DwarfLineTable DwarfLineTable::Read(const DwarfLineSections& sections, std::uint64_t imageBase,
                                    std::uint32_t imageSize) {
    DwarfLineTable table;
    std::vector<Row> collected;
    std::vector<Sequence> sequences;
    UnitReader unitReader(sections, imageBase, imageSize, table.files_, collected, sequences);
    ByteReader reader(sections.line);
    while (reader.Remaining() >= 4) {
        const std::size_t unitOffset = reader.Offset();
        std::uint64_t length = 0;
        std::size_t offsetSize = 4;
        if (!ReadDwarfUnitLength(reader, length, offsetSize)) {
            break;
        }
        // A unit cut short by the section's end is read as far as it goes.
        const std::uint64_t available = std::min<std::uint64_t>(length, reader.Remaining());
        if (unitReader.Read(reader.Bytes(available), offsetSize)) {
            table.units_.push_back(
                {unitOffset, unitReader.FileBase(), unitReader.FileCount(), unitReader.Version()});
        }
        if (available < length) {
            break;
        }
    }

    std::stable_sort(sequences.begin(), sequences.end(),
                     [](const Sequence& a, const Sequence& b) { return a.start < b.start; });
    table.rows_.reserve(collected.size() + sequences.size());
    std::uint32_t covered = 0;
    for (const Sequence& sequence : sequences) {
        // Of sequences that overlap (which a sound table has not), the first one holds.
        if (sequence.start < covered) {
            continue;
        }
        table.rows_.insert(table.rows_.end(), collected.begin() + sequence.first,
                           collected.begin() + sequence.first + sequence.count);
        table.rows_.push_back({sequence.end, 0, kNoFile, true});
        covered = sequence.end;
    }
    return table;
}

std::optional<DwarfLine> DwarfLineTable::Find(std::uint32_t rva) const noexcept {
    const auto it =
        std::upper_bound(rows_.begin(), rows_.end(), rva,
                         [](std::uint32_t value, const Row& row) { return value < row.rva; });
    if (it == rows_.begin() || (it - 1)->end) {
        return std::nullopt;
    }
    return DwarfLine{(it - 1)->file, (it - 1)->line};
}

std::optional<std::uint32_t> DwarfLineTable::UnitFile(std::uint64_t unitOffset,
                                                      std::uint64_t number) const noexcept {
    const auto it = std::lower_bound(
        units_.begin(), units_.end(), unitOffset,
        [](const Unit& unit, std::uint64_t offset) { return unit.offset < offset; });
    if (it == units_.end() || it->offset != unitOffset) {
        return std::nullopt;
    }
    // Before DWARF 5, files count from 1.
    if (it->version < 5 && number == 0) {
        return std::nullopt;
    }
    const std::uint64_t index = it->version >= 5 ? number : number - 1;
    if (index >= it->fileCount) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(it->firstFile + index);
}

const DwarfFile& DwarfLineTable::File(std::uint32_t index) const noexcept {
    static const DwarfFile kUnknown;
    return index < files_.size() ? files_[index] : kUnknown;
}

} // namespace core
