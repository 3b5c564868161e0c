// Small PE images and DWARF line programs built byte by byte, for the symbol readers' tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace test_pe {

using Bytes = std::vector<std::uint8_t>;

// `value` in `size` little-endian bytes (zeros beyond the eighth).
inline void Put(Bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : std::uint8_t{0});
    }
}

inline void PutAt(Bytes& out, std::size_t offset, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline void PutString(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

inline void PutUleb(Bytes& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        out.push_back(static_cast<std::uint8_t>(byte | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
}

inline void PutSleb(Bytes& out, std::int64_t value) {
    bool more = true;
    while (more) {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        more = !((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0));
        out.push_back(static_cast<std::uint8_t>(byte | (more ? 0x80 : 0)));
    }
}

constexpr std::uint32_t kCode = 0x60000020;  // code, execute, read
constexpr std::uint32_t kData = 0xc0000040;  // initialised data, read, write
constexpr std::uint32_t kDebug = 0x42000040; // initialised data, discardable, read
constexpr std::uint32_t kImageBase = 0x400000;
constexpr std::uint32_t kForwarder = 0xffffffff; // in ExportDirectory: a forwarder's entry

struct Section {
    std::string name; // longer than 8 characters: written as "/n" into the string table
    std::uint32_t rva = 0;
    Bytes data;
    std::uint32_t characteristics = kCode;
    std::uint32_t virtualSize = 0; // 0: the data's size
};

struct Symbol {
    std::string name; // longer than 8 characters: in the string table
    std::uint32_t value = 0;
    std::int16_t section = 1;
    std::uint16_t type = 0x20; // a function
    std::uint8_t storageClass = 2;
    std::uint8_t auxCount = 0; // that many zero-filled auxiliary records follow
};

struct Image {
    std::uint16_t machine = 0x14c;
    std::uint64_t imageBase = kImageBase;
    bool plus = false; // PE32+
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
    bool symbolTable = true;
    std::uint32_t exportRva = 0;
    std::uint32_t exportSize = 0;
};

// Where the build put things, for tests that corrupt them.
struct Layout {
    std::size_t peOffset = 0x40;
    std::size_t sectionTable = 0;
    std::size_t symbolTable = 0;
    std::size_t stringTable = 0;
    std::vector<std::size_t> sectionData;
};

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;

inline std::uint32_t AlignUp(std::size_t value, std::uint32_t alignment) {
    return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// The image as a file on disk.
inline Bytes Build(const Image& image, Layout* layout = nullptr) {
    Layout where;
    Bytes strings(4, 0);
    auto stringOffset = [&](std::string_view text) {
        const std::size_t offset = strings.size();
        PutString(strings, text);
        return offset;
    };

    Bytes out(0x40, 0);
    out[0] = 'M';
    out[1] = 'Z';
    PutAt(out, 0x3c, where.peOffset, 4);
    Put(out, 0x00004550, 4);
    Put(out, image.machine, 2);
    Put(out, image.sections.size(), 2);
    Put(out, 0, 4);
    const std::size_t symbolPointerField = out.size();
    Put(out, 0, 4); // PointerToSymbolTable, filled in below
    std::size_t symbolRecords = 0;
    for (const Symbol& symbol : image.symbols) {
        symbolRecords += 1 + symbol.auxCount;
    }
    Put(out, image.symbolTable ? symbolRecords : 0, 4);
    const std::size_t optionalSize = image.plus ? 240 : 224;
    Put(out, optionalSize, 2);
    Put(out, 0x0102, 2);
    const std::size_t optional = out.size();
    Put(out, image.plus ? 0x20b : 0x10b, 2);
    out.resize(optional + optionalSize, 0);
    if (image.plus) {
        PutAt(out, optional + 24, image.imageBase, 8);
    } else {
        PutAt(out, optional + 28, image.imageBase, 4);
    }
    PutAt(out, optional + 32, kSectionAlignment, 4);
    PutAt(out, optional + 36, kFileAlignment, 4);
    std::uint32_t sizeOfImage = kSectionAlignment;
    for (const Section& section : image.sections) {
        const std::size_t size = section.virtualSize ? section.virtualSize : section.data.size();
        sizeOfImage = std::max(sizeOfImage, AlignUp(section.rva + size, kSectionAlignment));
    }
    PutAt(out, optional + 56, sizeOfImage, 4);
    const std::size_t directories = optional + (image.plus ? 112 : 96);
    PutAt(out, directories - 4, 16, 4);
    PutAt(out, directories, image.exportRva, 4);
    PutAt(out, directories + 4, image.exportSize, 4);

    where.sectionTable = out.size();
    const std::uint32_t headersSize =
        AlignUp(out.size() + 40 * image.sections.size(), kFileAlignment);
    PutAt(out, optional + 60, headersSize, 4);
    std::uint32_t raw = headersSize;
    for (const Section& section : image.sections) {
        Bytes header(8, 0);
        if (section.name.size() > 8) {
            const std::string longName = "/" + std::to_string(stringOffset(section.name));
            std::copy(longName.begin(), longName.end(), header.begin());
        } else {
            std::copy(section.name.begin(), section.name.end(), header.begin());
        }
        Put(header, section.virtualSize ? section.virtualSize : section.data.size(), 4);
        Put(header, section.rva, 4);
        const std::uint32_t rawSize = AlignUp(section.data.size(), kFileAlignment);
        Put(header, rawSize, 4);
        Put(header, rawSize ? raw : 0, 4);
        Put(header, 0, 12);
        Put(header, section.characteristics, 4);
        out.insert(out.end(), header.begin(), header.end());
        where.sectionData.push_back(raw);
        raw += rawSize;
    }
    out.resize(headersSize, 0);
    for (const Section& section : image.sections) {
        out.insert(out.end(), section.data.begin(), section.data.end());
        out.resize(AlignUp(out.size(), kFileAlignment), 0);
    }

    if (image.symbolTable) {
        where.symbolTable = out.size();
        PutAt(out, symbolPointerField, out.size(), 4);
        for (const Symbol& symbol : image.symbols) {
            if (symbol.name.size() > 8) {
                Put(out, 0, 4);
                Put(out, stringOffset(symbol.name), 4);
            } else {
                Bytes name(8, 0);
                std::copy(symbol.name.begin(), symbol.name.end(), name.begin());
                out.insert(out.end(), name.begin(), name.end());
            }
            Put(out, symbol.value, 4);
            Put(out, static_cast<std::uint16_t>(symbol.section), 2);
            Put(out, symbol.type, 2);
            Put(out, symbol.storageClass, 1);
            Put(out, symbol.auxCount, 1);
            out.resize(out.size() + 18 * std::size_t{symbol.auxCount}, 0);
        }
        where.stringTable = out.size();
        PutAt(strings, 0, strings.size(), 4);
        out.insert(out.end(), strings.begin(), strings.end());
    }
    if (layout != nullptr) {
        *layout = where;
    }
    return out;
}

// The file as the loader maps it: headers at 0, every section's data at its RVA.
inline Bytes Map(const Bytes& file, const Image& image, const Layout& layout) {
    std::uint32_t size = kSectionAlignment;
    for (const Section& section : image.sections) {
        const std::size_t extent = section.virtualSize ? section.virtualSize : section.data.size();
        size = std::max(size, AlignUp(section.rva + extent, kSectionAlignment));
    }
    Bytes mapped(size, 0);
    std::copy(file.begin(), file.begin() + layout.sectionData.front(), mapped.begin());
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const Section& section = image.sections[i];
        std::copy(section.data.begin(), section.data.end(), mapped.begin() + section.rva);
    }
    return mapped;
}

// One unit of a DWARF line table. Paths are inline strings (DW_FORM_string), or offsets into
// `lineStr` (DW_FORM_line_strp) when it is given; DWARF 5 files also carry an MD5 sum.
class LineUnit {
public:
    explicit LineUnit(int version, std::uint8_t minInstruction = 1) : version_(version) {
        minInstruction_ = minInstruction;
    }

    LineUnit& Dirs(std::initializer_list<std::string> dirs) {
        dirs_ = dirs;
        return *this;
    }
    // (folder index, name) per file; the version's own numbering.
    LineUnit& Files(std::initializer_list<std::pair<int, std::string>> files) {
        files_ = files;
        return *this;
    }

    LineUnit& SetAddress(std::uint32_t address) {
        program_.push_back(0);
        PutUleb(program_, 5);
        program_.push_back(2);
        Put(program_, address, 4);
        return *this;
    }
    LineUnit& AdvancePc(std::uint64_t operations) {
        program_.push_back(2);
        PutUleb(program_, operations);
        return *this;
    }
    LineUnit& AdvanceLine(std::int64_t lines) {
        program_.push_back(3);
        PutSleb(program_, lines);
        return *this;
    }
    LineUnit& SetFile(std::uint64_t file) {
        program_.push_back(4);
        PutUleb(program_, file);
        return *this;
    }
    LineUnit& SetColumn(std::uint64_t column) {
        program_.push_back(5);
        PutUleb(program_, column);
        return *this;
    }
    LineUnit& Copy() {
        program_.push_back(1);
        return *this;
    }
    LineUnit& ConstAddPc() {
        program_.push_back(8);
        return *this;
    }
    LineUnit& FixedAdvancePc(std::uint16_t delta) {
        program_.push_back(9);
        Put(program_, delta, 2);
        return *this;
    }
    // A special opcode: advance the address by `operations` and the line by `lines` (-5..8),
    // then add a row.
    LineUnit& Special(int operations, int lines) {
        program_.push_back(
            static_cast<std::uint8_t>(kOpcodeBase + (lines - kLineBase) + kLineRange * operations));
        return *this;
    }
    LineUnit& EndSequence() {
        program_.push_back(0);
        PutUleb(program_, 1);
        program_.push_back(1);
        return *this;
    }
    LineUnit& DefineFile(const std::string& name) {
        Bytes operation{3};
        PutString(operation, name);
        PutUleb(operation, 0);
        PutUleb(operation, 0);
        PutUleb(operation, 0);
        program_.push_back(0);
        PutUleb(program_, operation.size());
        program_.insert(program_.end(), operation.begin(), operation.end());
        return *this;
    }
    LineUnit& Raw(std::initializer_list<std::uint8_t> bytes) {
        program_.insert(program_.end(), bytes);
        return *this;
    }

    // The unit's bytes; a non-null `lineStr` receives the paths.
    Bytes Build(Bytes* lineStr = nullptr, bool dwarf64 = false) const {
        Bytes header;
        header.push_back(minInstruction_);
        if (version_ >= 4) {
            header.push_back(1); // maximum operations per instruction
        }
        header.push_back(1); // default is_stmt
        header.push_back(static_cast<std::uint8_t>(kLineBase));
        header.push_back(kLineRange);
        header.push_back(kOpcodeBase);
        for (const std::uint8_t length :
             std::initializer_list<std::uint8_t>{0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) {
            header.push_back(length);
        }
        const int offsetSize = dwarf64 ? 8 : 4;
        auto path = [&](const std::string& text) {
            if (lineStr != nullptr) {
                Put(header, lineStr->size(), offsetSize);
                PutString(*lineStr, text);
            } else {
                PutString(header, text);
            }
        };
        if (version_ >= 5) {
            header.push_back(1);
            PutUleb(header, 1); // DW_LNCT_path
            PutUleb(header, lineStr != nullptr ? 0x1f : 0x08);
            PutUleb(header, dirs_.size());
            for (const std::string& dir : dirs_) {
                path(dir);
            }
            header.push_back(3);
            PutUleb(header, 1);
            PutUleb(header, lineStr != nullptr ? 0x1f : 0x08);
            PutUleb(header, 2); // DW_LNCT_directory_index
            PutUleb(header, 0x0b);
            PutUleb(header, 5); // DW_LNCT_MD5
            PutUleb(header, 0x1e);
            PutUleb(header, files_.size());
            for (const auto& [dir, name] : files_) {
                path(name);
                header.push_back(static_cast<std::uint8_t>(dir));
                header.insert(header.end(), 16, 0xab);
            }
        } else {
            for (const std::string& dir : dirs_) {
                PutString(header, dir);
            }
            header.push_back(0);
            for (const auto& [dir, name] : files_) {
                PutString(header, name);
                PutUleb(header, dir);
                PutUleb(header, 0);
                PutUleb(header, 0);
            }
            header.push_back(0);
        }

        Bytes body;
        Put(body, version_, 2);
        if (version_ >= 5) {
            body.push_back(4); // address size
            body.push_back(0); // segment selector size
        }
        Put(body, header.size(), offsetSize);
        body.insert(body.end(), header.begin(), header.end());
        body.insert(body.end(), program_.begin(), program_.end());
        Bytes unit;
        if (dwarf64) {
            Put(unit, 0xffffffff, 4);
            Put(unit, body.size(), 8);
        } else {
            Put(unit, body.size(), 4);
        }
        unit.insert(unit.end(), body.begin(), body.end());
        return unit;
    }

    static constexpr int kLineBase = -5;
    static constexpr std::uint8_t kLineRange = 14;
    static constexpr std::uint8_t kOpcodeBase = 13;

private:
    int version_;
    std::uint8_t minInstruction_ = 1;
    std::vector<std::string> dirs_;
    std::vector<std::pair<int, std::string>> files_;
    Bytes program_;
};

// An export directory for a section at `rva`, filling the whole section (so a function address
// inside it is a forwarder): `functions` is the address table, `names` pairs each name with its
// index into it.
inline Bytes ExportDirectory(std::uint32_t rva, std::initializer_list<std::uint32_t> functions,
                             std::initializer_list<std::pair<std::string, std::uint16_t>> names,
                             std::string_view forwarder = "OTHER.Function") {
    const std::uint32_t functionsAt = rva + 40;
    const std::uint32_t namesAt = functionsAt + 4 * static_cast<std::uint32_t>(functions.size());
    const std::uint32_t ordinalsAt = namesAt + 4 * static_cast<std::uint32_t>(names.size());
    std::uint32_t stringsAt = ordinalsAt + 2 * static_cast<std::uint32_t>(names.size());
    Bytes out;
    Put(out, 0, 12);
    Put(out, 0, 4); // the DLL's name
    Put(out, 1, 4); // ordinal base
    Put(out, functions.size(), 4);
    Put(out, names.size(), 4);
    Put(out, functionsAt, 4);
    Put(out, namesAt, 4);
    Put(out, ordinalsAt, 4);
    Bytes strings;
    const std::uint32_t forwarderAt = stringsAt;
    PutString(strings, forwarder);
    for (std::uint32_t function : functions) {
        Put(out, function == kForwarder ? forwarderAt : function, 4);
    }
    for (const auto& [name, index] : names) {
        Put(out, stringsAt + strings.size(), 4);
        PutString(strings, name);
    }
    for (const auto& [name, index] : names) {
        Put(out, index, 2);
    }
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace test_pe
