#include "core/image/pe_image.h"

#include "core/byte_reader.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::uint32_t kScnCntCode = 0x00000020;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::size_t kSymbolSize = 18;
constexpr std::size_t kSectionHeaderSize = 40;

// The span's part from `offset` with at most `size` bytes; empty when `offset` lies outside.
std::span<const std::uint8_t> Clip(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                   std::uint64_t size) noexcept {
    if (offset >= bytes.size()) {
        return {};
    }
    const std::size_t start = static_cast<std::size_t>(offset);
    return bytes.subspan(
        start, static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - start)));
}

// The number in a long section name: "/" and decimal digits, or "//" and base-64 digits.
std::optional<std::uint64_t> LongNameOffset(std::string_view name) noexcept {
    if (name.size() < 2 || name[0] != '/') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    if (name[1] == '/') {
        constexpr std::string_view kDigits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (const char c : name.substr(2)) {
            const std::size_t digit = kDigits.find(c);
            if (digit == std::string_view::npos) {
                return std::nullopt;
            }
            value = value * 64 + digit;
        }
        return name.size() > 2 ? std::optional(value) : std::nullopt;
    }
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

} // namespace

bool PeSection::IsCode() const noexcept {
    return (characteristics & (kScnCntCode | kScnMemExecute)) != 0;
}

std::uint32_t PeSection::Extent() const noexcept {
    return virtualSize != 0 ? virtualSize : rawSize;
}

bool PeSection::Contains(std::uint32_t rva) const noexcept {
    return rva >= virtualAddress && rva - virtualAddress < Extent();
}

std::size_t PeHeaders::SectionTableEnd() const noexcept {
    return optionalStart + optionalSize +
           std::min<std::size_t>(sectionCount, kMaxPeSections) * kSectionHeaderSize;
}

std::optional<PeHeaders> ReadPeHeaders(std::span<const std::uint8_t> bytes) noexcept {
    ByteReader dos(bytes);
    if (dos.U16() != 0x5a4d) { // "MZ"
        return std::nullopt;
    }
    dos.Skip(0x3c - 2);
    const std::uint32_t peOffset = dos.U32();
    ByteReader pe(bytes, peOffset);
    if (!dos.Ok() || pe.U32() != 0x00004550) { // "PE\0\0"
        return std::nullopt;
    }
    PeHeaders headers;
    headers.machine = pe.U16();
    headers.sectionCount = pe.U16();
    pe.Skip(4); // TimeDateStamp
    headers.symbolPointer = pe.U32();
    headers.symbolCount = pe.U32();
    headers.optionalSize = pe.U16();
    pe.Skip(2); // Characteristics
    headers.optionalStart = pe.Offset();
    const std::uint16_t magic = pe.U16();
    if (!pe.Ok() || (magic != 0x10b && magic != 0x20b)) {
        return std::nullopt;
    }
    headers.plus = magic == 0x20b;
    return headers;
}

std::optional<PeSection> ReadSectionHeader(std::span<const std::uint8_t> bytes,
                                           const PeHeaders& headers, std::size_t index) noexcept {
    ByteReader table(bytes,
                     headers.optionalStart + headers.optionalSize + index * kSectionHeaderSize);
    const auto header = table.Bytes(kSectionHeaderSize);
    if (!table.Ok()) {
        return std::nullopt;
    }
    ByteReader fields(header, 8);
    PeSection section;
    const auto* name = reinterpret_cast<const char*>(header.data());
    section.name =
        std::string_view(name, static_cast<std::size_t>(std::find(name, name + 8, '\0') - name));
    section.virtualSize = fields.U32();
    section.virtualAddress = fields.U32();
    section.rawSize = fields.U32();
    section.rawOffset = fields.U32();
    fields.Skip(12); // relocations and line numbers
    section.characteristics = fields.U32();
    return section;
}

std::optional<PeImage> PeImage::Parse(std::span<const std::uint8_t> bytes, PeLayout layout) {
    const std::optional<PeHeaders> headers = ReadPeHeaders(bytes);
    if (!headers) {
        return std::nullopt;
    }
    PeImage image;
    image.bytes_ = bytes;
    image.layout_ = layout;
    image.machine_ = headers->machine;
    const bool plus = headers->plus;
    ByteReader optional(Clip(bytes, headers->optionalStart, headers->optionalSize));
    optional.Skip(plus ? 24 : 28);
    image.imageBase_ = plus ? optional.U64() : optional.U32();
    optional.Skip(8);  // SectionAlignment, FileAlignment
    optional.Skip(16); // versions, Win32VersionValue
    image.sizeOfImage_ = optional.U32();
    image.sizeOfHeaders_ = optional.U32();
    // CheckSum, Subsystem, DllCharacteristics, stack and heap sizes, LoaderFlags
    optional.Skip(plus ? 4 + 4 + 32 + 4 : 4 + 4 + 16 + 4);
    const std::uint32_t directoryCount = optional.U32();
    if (!optional.Ok()) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < directoryCount && i < 16 && optional.Remaining() >= 8; ++i) {
        PeDataDirectory directory;
        directory.rva = optional.U32();
        directory.size = optional.U32();
        image.directories_.push_back(directory);
    }

    // Long section names live in the string table, which only the file holds.
    if (layout == PeLayout::File) {
        image.ReadSymbolTable(headers->symbolPointer, headers->symbolCount);
    }
    for (std::size_t i = 0; i < headers->sectionCount && i < kMaxPeSections; ++i) {
        std::optional<PeSection> section = ReadSectionHeader(bytes, *headers, i);
        if (!section) {
            break;
        }
        section->name = image.SectionName(section->name);
        image.sections_.push_back(*section);
    }
    return image;
}

void PeImage::ReadSymbolTable(std::uint32_t pointer, std::uint32_t count) noexcept {
    if (pointer == 0 || pointer >= bytes_.size()) {
        return;
    }
    const std::uint64_t tableSize = std::uint64_t{count} * kSymbolSize;
    // Only whole records count; a table cut short keeps the records that are there.
    const std::size_t available = (bytes_.size() - pointer) / kSymbolSize * kSymbolSize;
    symbols_ = Clip(bytes_, pointer, std::min<std::uint64_t>(tableSize, available));
    if (symbols_.size() < tableSize) {
        return;
    }
    ByteReader strings(bytes_, pointer + static_cast<std::size_t>(tableSize));
    const std::uint32_t size = strings.U32();
    if (strings.Ok() && size >= 4) {
        strings_ = Clip(bytes_, pointer + tableSize, size);
    }
}

std::string_view PeImage::SectionName(std::string_view stored) const noexcept {
    if (const auto offset = LongNameOffset(stored)) {
        if (const auto resolved = StringAt(*offset)) {
            return *resolved;
        }
    }
    return stored;
}

std::optional<std::string_view> PeImage::StringAt(std::uint64_t offset) const noexcept {
    // Offsets count from the table's start, whose first 4 bytes are its size.
    if (offset < 4) {
        return std::nullopt;
    }
    return CStringAt(strings_, offset);
}

PeDataDirectory PeImage::Directory(std::size_t index) const noexcept {
    return index < directories_.size() ? directories_[index] : PeDataDirectory{};
}

const PeSection* PeImage::FindSection(std::string_view name) const noexcept {
    for (const PeSection& section : sections_) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

const PeSection* PeImage::SectionAt(std::uint32_t rva) const noexcept {
    for (const PeSection& section : sections_) {
        if (section.Contains(rva)) {
            return &section;
        }
    }
    return nullptr;
}

std::span<const std::uint8_t> PeImage::SectionData(const PeSection& section) const noexcept {
    if (layout_ == PeLayout::Loaded) {
        return Clip(bytes_, section.virtualAddress, section.Extent());
    }
    const std::uint32_t size =
        section.virtualSize != 0 ? std::min(section.virtualSize, section.rawSize) : section.rawSize;
    return Clip(bytes_, section.rawOffset, size);
}

std::span<const std::uint8_t> PeImage::From(std::uint32_t rva) const noexcept {
    if (rva < sizeOfHeaders_) {
        return Clip(bytes_, rva, sizeOfHeaders_ - rva);
    }
    const PeSection* section = SectionAt(rva);
    if (section == nullptr) {
        return {};
    }
    const auto data = SectionData(*section);
    const std::uint32_t into = rva - section->virtualAddress;
    return into < data.size() ? data.subspan(into) : std::span<const std::uint8_t>{};
}

std::span<const std::uint8_t> PeImage::At(std::uint32_t rva, std::uint32_t size) const noexcept {
    const auto data = From(rva);
    return data.size() >= size ? data.first(size) : std::span<const std::uint8_t>{};
}

} // namespace core
