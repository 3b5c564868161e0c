#include "core/dwarf/report_tables.h"

#include "core/byte_writer.h"
#include "core/dwarf/dwarf_line_program.h"
#include "core/dwarf/inline_index.h"
#include "core/image/coff_symbols.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace core {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// Standard opcodes, and the operands each takes (DWARF 5's twelve).
constexpr std::uint8_t kOpcodeBase = 13;
constexpr std::uint8_t kStandardLengths[kOpcodeBase - 1] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
using namespace dwarf_line;

// Files by path, numbered in path order.
class FileNumbers {
public:
    void Note(const std::string& path) { ids_.emplace(path, 0); }
    void Number() {
        std::uint32_t next = 0;
        for (auto& [path, id] : ids_) {
            id = next++;
        }
    }
    std::uint32_t Id(const std::string& path) const { return ids_.at(path); }
    const std::map<std::string, std::uint32_t>& Ids() const noexcept { return ids_; }

private:
    std::map<std::string, std::uint32_t> ids_;
};

// The line program's special opcodes for one choice of line base and range.
struct Encoding {
    std::int32_t lineBase;
    std::uint8_t lineRange;

    std::uint32_t MaxAdvance(std::int64_t lineDelta) const noexcept {
        return static_cast<std::uint32_t>((255 - kOpcodeBase - (lineDelta - lineBase)) / lineRange);
    }

    // A row `addressDelta` bytes and `lineDelta` lines on from the one before.
    void Row(std::vector<std::uint8_t>& out, std::uint32_t addressDelta,
             std::int64_t lineDelta) const {
        if (lineDelta < lineBase || lineDelta >= lineBase + lineRange) {
            out.push_back(kAdvanceLine);
            AppendSleb(out, lineDelta);
            lineDelta = 0;
        }
        const std::uint32_t constAdd = MaxAdvance(lineBase);
        if (addressDelta > MaxAdvance(lineDelta)) {
            if (addressDelta >= constAdd && addressDelta - constAdd <= MaxAdvance(lineDelta)) {
                out.push_back(kConstAddPc);
                addressDelta -= constAdd;
            } else {
                out.push_back(kAdvancePc);
                AppendUleb(out, addressDelta);
                addressDelta = 0;
            }
        }
        out.push_back(static_cast<std::uint8_t>(
            (lineDelta - lineBase) + std::int64_t{lineRange} * addressDelta + kOpcodeBase));
    }
};

// A row of the program to write: its file as numbered there.
struct OutRow {
    std::uint32_t rva;
    std::uint32_t line;
    std::uint32_t file;
    bool end;
};

// The rows Find needs: a row only where the file or line changes, and sequences that meet
// joined into one.
std::vector<OutRow> NeededRows(const DwarfLineTable& lines, const FileNumbers& files) {
    std::vector<OutRow> rows;
    bool open = false;
    for (const DwarfLineTable::Row& row : lines.Rows()) {
        if (row.end) {
            rows.push_back({row.rva, 0, 0, true});
            open = false;
            continue;
        }
        const std::uint32_t file = files.Id(lines.File(row.file).Path());
        if (!open && !rows.empty() && rows.back().end && rows.back().rva == row.rva) {
            rows.pop_back(); // the sequence before ends where this one starts
            open = true;
        }
        if (open && !rows.empty() && !rows.back().end && rows.back().file == file &&
            rows.back().line == row.line) {
            continue;
        }
        rows.push_back({row.rva, row.line, file, false});
        open = true;
    }
    return rows;
}

std::vector<std::uint8_t> Program(const std::vector<OutRow>& rows, const Encoding& encoding,
                                  std::uint64_t imageBase) {
    std::vector<std::uint8_t> out;
    bool open = false;
    std::uint32_t address = 0;
    std::uint32_t line = 1;
    std::uint32_t file = 1;
    for (const OutRow& row : rows) {
        if (row.end) {
            if (row.rva > address) {
                out.push_back(kAdvancePc);
                AppendUleb(out, row.rva - address);
            }
            out.insert(out.end(), {0, 1, kEndSequence});
            open = false;
            continue;
        }
        if (!open) {
            out.insert(out.end(), {0, 5, kSetAddress});
            AppendFixed(out, imageBase + row.rva, 4);
            // Always named: readers differ on the first file of a DWARF 5 sequence.
            out.push_back(kSetFile);
            AppendUleb(out, row.file);
            file = row.file;
            address = row.rva;
            line = 1;
            open = true;
        } else if (row.file != file) {
            out.push_back(kSetFile);
            AppendUleb(out, row.file);
            file = row.file;
        }
        encoding.Row(out, row.rva - address, std::int64_t{row.line} - std::int64_t{line});
        address = row.rva;
        line = row.line;
    }
    return out;
}

// .debug_line_str: each string once.
class LineStrings {
public:
    std::uint32_t Offset(const std::string& text) {
        const auto [it, added] = offsets_.emplace(text, static_cast<std::uint32_t>(bytes_.size()));
        if (added) {
            AppendBytes(bytes_, text);
            bytes_.push_back(0);
        }
        return it->second;
    }
    std::vector<std::uint8_t>& Bytes() noexcept { return bytes_; }

private:
    std::map<std::string, std::uint32_t> offsets_;
    std::vector<std::uint8_t> bytes_;
};

// One DWARF 5 unit. Folder 0 (the compilation folder) is empty and each file's folder is its
// path up to the last '/', so that DwarfFile::Path() joins them back into the path as it was.
void WriteLineTable(const DwarfLineTable& lines, const FileNumbers& files, std::uint64_t imageBase,
                    ReportTables& tables) {
    std::vector<std::pair<std::string, std::string>> split; // folder, name; by number
    std::map<std::string, std::uint32_t> dirs{{"", 0}};
    for (const auto& [path, id] : files.Ids()) {
        // Paths that the split would not give back (one in the root folder, one ending in '/')
        // are names of their own, which Path() gives as they are.
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && DwarfFile{{},
                                                    std::string_view(path).substr(0, slash),
                                                    std::string_view(path).substr(slash + 1)}
                                                  .Path() == path) {
            split.emplace_back(path.substr(0, slash), path.substr(slash + 1));
        } else {
            split.emplace_back("", path);
        }
        dirs.emplace(split.back().first, 0);
    }
    std::uint32_t nextDir = 0;
    for (auto& [dir, id] : dirs) {
        id = nextDir++; // "" sorts first
    }

    LineStrings strings;
    std::vector<std::uint8_t> header;
    header.insert(header.end(), {1, 1, 1}); // minimum instruction length, ops, default is_stmt
    const std::size_t encodingAt = header.size();
    header.insert(header.end(), {0, 0, kOpcodeBase});
    header.insert(header.end(), std::begin(kStandardLengths), std::end(kStandardLengths));
    header.push_back(1);
    AppendUleb(header, kContentPath);
    AppendUleb(header, kFormLineStrp);
    AppendUleb(header, dirs.size());
    for (const auto& [dir, id] : dirs) {
        AppendFixed(header, strings.Offset(dir), 4);
    }
    header.push_back(2);
    AppendUleb(header, kContentPath);
    AppendUleb(header, kFormLineStrp);
    AppendUleb(header, kContentDirectoryIndex);
    AppendUleb(header, kFormUdata);
    AppendUleb(header, split.size());
    for (const auto& [dir, name] : split) {
        AppendFixed(header, strings.Offset(name), 4);
        AppendUleb(header, dirs.at(dir));
    }

    // The line base and range that make the program smallest.
    const std::vector<OutRow> rows = NeededRows(lines, files);
    std::vector<std::uint8_t> program;
    Encoding best{};
    for (std::int32_t lineBase = -6; lineBase <= -1; ++lineBase) {
        // The range holds line delta 0, which rows after an advance_line use.
        for (auto lineRange = static_cast<std::uint8_t>(1 - lineBase); lineRange <= 18;
             ++lineRange) {
            const Encoding encoding{lineBase, lineRange};
            std::vector<std::uint8_t> candidate = Program(rows, encoding, imageBase);
            if (program.empty() || candidate.size() < program.size()) {
                program = std::move(candidate);
                best = encoding;
            }
        }
    }
    header[encodingAt] = static_cast<std::uint8_t>(static_cast<std::int8_t>(best.lineBase));
    header[encodingAt + 1] = best.lineRange;

    std::vector<std::uint8_t>& out = tables.line;
    AppendFixed(out, 2 + 1 + 1 + 4 + header.size() + program.size(), 4); // unit length
    AppendFixed(out, 5, 2);
    out.insert(out.end(), {4, 0}); // address and segment selector sizes
    AppendFixed(out, header.size(), 4);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), program.begin(), program.end());
    tables.lineStr = std::move(strings.Bytes());
}

// The name a call is stored under: as InlineTable gives it undemangled, a C++ linkage name
// without a stdcall suffix so that the reader's demangling matches Describe's.
std::string StoredName(const InlineTable& inlines, std::uint32_t node) {
    std::string name = inlines.NodeName(node, false);
    if (name.starts_with("_Z")) {
        name.resize(WithoutStdcallSuffix(name).size());
    }
    return name;
}

} // namespace

ReportTables DeriveReportTables(const DwarfLineTable& lines, const InlineTable& inlines,
                                std::uint64_t imageBase) {
    // The chain changes only where a range of a function or inlined call starts or ends.
    std::vector<std::uint32_t> bounds;
    for (const InlineTable::Range& range : inlines.Ranges()) {
        bounds.push_back(range.start);
        bounds.push_back(range.end);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    // Calls as found, before names are sorted and files numbered; a node's call stays the same
    // wherever it is met, since its path from the function is.
    struct Found {
        std::string name;
        std::uint32_t outer;
        std::uint32_t callFile; // in `lines`
        std::uint32_t callLine;
    };
    std::vector<Found> found;
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t>
        callIds;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> declarations;
    std::vector<std::uint32_t> nodeCall(inlines.Nodes().size(), kNone);
    std::vector<InlineRun> runs;
    std::vector<std::uint32_t> path;
    for (const std::uint32_t start : bounds) {
        inlines.Path(start, path);
        std::uint32_t call = kNone;
        for (std::size_t k = 1; k < path.size(); ++k) {
            std::uint32_t& cached = nodeCall[path[k]];
            if (cached == kNone) {
                const InlineTable::Node& node = inlines.Nodes()[path[k]];
                std::string name = StoredName(inlines, path[k]);
                declarations.emplace(name, inlines.NodeDeclaration(path[k]));
                const auto [it, added] =
                    callIds.emplace(std::tuple(name, call, node.callFile, node.callLine),
                                    static_cast<std::uint32_t>(found.size()));
                if (added) {
                    found.push_back({std::move(name), call, node.callFile, node.callLine});
                }
                cached = it->second;
            }
            call = cached;
        }
        if (runs.empty() ? call != kNone : runs.back().call != call) {
            runs.push_back({start, call});
        }
    }

    FileNumbers files;
    for (const DwarfLineTable::Row& row : lines.Rows()) {
        if (!row.end) {
            files.Note(lines.File(row.file).Path());
        }
    }
    const auto noteFile = [&](std::uint32_t file) {
        if (file != kNone) {
            files.Note(lines.File(file).Path());
        }
    };
    for (const Found& call : found) {
        noteFile(call.callFile);
    }
    for (const auto& [name, declaration] : declarations) {
        noteFile(declaration.first);
    }
    files.Number();
    const auto fileId = [&](std::uint32_t file) {
        return file == kNone ? kNoInlineEntry : files.Id(lines.File(file).Path());
    };

    InlineIndexData data;
    std::map<std::string, std::uint32_t> nameIds;
    for (const auto& [name, declaration] : declarations) {
        nameIds.emplace(name, static_cast<std::uint32_t>(data.names.size()));
        data.names.push_back({name, fileId(declaration.first), declaration.second});
    }
    for (const Found& call : found) {
        data.calls.push_back(
            {nameIds.at(call.name), call.outer, fileId(call.callFile), call.callLine});
    }
    data.runs = std::move(runs);

    ReportTables tables;
    WriteLineTable(lines, files, imageBase, tables);
    tables.inlined = EncodeInlineIndex(data);
    return tables;
}

ReportTables DeriveReportTablesFromDebugInfo(const PeImage& image, const DwarfLineTable& lines) {
    const InlineTable table = InlineTable::Read(image, lines);
    return DeriveReportTables(lines, table, image.ImageBase());
}

} // namespace core
