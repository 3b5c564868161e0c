// A read-only view of a PE image (PE32 or PE32+) over its bytes: headers, sections, data
// directories and the COFF symbol and string tables. Nothing is copied except the section
// table; every offset and size taken from the bytes is checked, so a truncated or corrupt file
// gives fewer sections or empty spans, never a read outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core {

// How the bytes are laid out: as the file on disk, or as the loader maps it (sections at their
// RVAs, as in a module's memory). The COFF symbol and string tables are not mapped, so a
// loaded image has none, and its long section names stay "/n".
enum class PeLayout { File, Loaded };

// One entry of the section table.
struct PeSection {
    std::string_view name; // a long name ("/4") resolved through the string table
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;

    // Whether the section holds code (IMAGE_SCN_CNT_CODE or IMAGE_SCN_MEM_EXECUTE).
    bool IsCode() const noexcept;
    // The section's size in memory: its virtual size, or its raw size when that is 0.
    std::uint32_t Extent() const noexcept;
    // Whether `rva` lies inside the section's extent.
    bool Contains(std::uint32_t rva) const noexcept;
};

// A data directory's place (IMAGE_DIRECTORY_ENTRY_EXPORT is 0).
struct PeDataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

inline constexpr std::uint16_t kMachineI386 = 0x14c;
inline constexpr std::size_t kMaxPeSections = 96; // the loader's limit

// What the file header says of the image, read in place, and where the optional header and the
// section table lie: enough to walk the sections without a PeImage, which allocates.
struct PeHeaders {
    std::uint16_t machine = 0;
    std::uint16_t sectionCount = 0;
    std::uint32_t symbolPointer = 0;
    std::uint32_t symbolCount = 0;
    std::size_t optionalStart = 0; // offset of the optional header (its magic first)
    std::uint16_t optionalSize = 0;
    bool plus = false; // PE32+ (64-bit) rather than PE32

    // Where the section table ends, counted from the image's first byte: after its last entry,
    // or after entry kMaxPeSections, the loader's limit.
    std::size_t SectionTableEnd() const noexcept;
};

// The headers at the start of `bytes`, or nothing when there are no DOS and PE headers or the
// optional header is neither PE32 nor PE32+.
std::optional<PeHeaders> ReadPeHeaders(std::span<const std::uint8_t> bytes) noexcept;

// Entry `index` of the section table, its name as stored (a long name stays "/n"); nothing when
// its 40 bytes are not all in `bytes`.
std::optional<PeSection> ReadSectionHeader(std::span<const std::uint8_t> bytes,
                                           const PeHeaders& headers, std::size_t index) noexcept;

class PeImage {
public:
    // The image over `bytes`, or nothing when they do not start with DOS and PE headers. The
    // bytes must outlive the image and everything taken from it.
    static std::optional<PeImage> Parse(std::span<const std::uint8_t> bytes, PeLayout layout);

    PeLayout Layout() const noexcept { return layout_; }
    std::uint16_t Machine() const noexcept { return machine_; }
    std::uint64_t ImageBase() const noexcept { return imageBase_; }
    std::uint32_t SizeOfImage() const noexcept { return sizeOfImage_; }
    // The sections the table holds and the bytes describe (at most 96 are read, the loader's
    // limit).
    const std::vector<PeSection>& Sections() const noexcept { return sections_; }
    PeDataDirectory Directory(std::size_t index) const noexcept;

    // The first section of that name, or null.
    const PeSection* FindSection(std::string_view name) const noexcept;
    // The section whose extent holds `rva`, or null.
    const PeSection* SectionAt(std::uint32_t rva) const noexcept;
    // The section's contents as far as the bytes hold them: in a file, its raw data up to its
    // virtual size (the rest of the raw size is alignment padding).
    std::span<const std::uint8_t> SectionData(const PeSection& section) const noexcept;
    // `size` bytes at `rva`, inside the headers or one section's data; empty when they are not
    // all there.
    std::span<const std::uint8_t> At(std::uint32_t rva, std::uint32_t size) const noexcept;
    // The bytes from `rva` to the end of the headers or section data that hold it.
    std::span<const std::uint8_t> From(std::uint32_t rva) const noexcept;

    // The COFF symbol table's records (18 bytes each; auxiliary records included) that the bytes
    // hold, and the string table after them (starting with its 4-byte size). Empty in a loaded
    // image or when the file has none.
    std::span<const std::uint8_t> SymbolTable() const noexcept { return symbols_; }
    std::span<const std::uint8_t> StringTable() const noexcept { return strings_; }
    // The string at `offset` in the string table, or nothing.
    std::optional<std::string_view> StringAt(std::uint64_t offset) const noexcept;

private:
    PeImage() = default;
    void ReadSymbolTable(std::uint32_t pointer, std::uint32_t count) noexcept;
    std::string_view SectionName(std::string_view stored) const noexcept;

    std::span<const std::uint8_t> bytes_;
    PeLayout layout_ = PeLayout::File;
    std::uint16_t machine_ = 0;
    std::uint64_t imageBase_ = 0;
    std::uint32_t sizeOfImage_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    std::vector<PeSection> sections_;
    std::vector<PeDataDirectory> directories_;
    std::span<const std::uint8_t> symbols_;
    std::span<const std::uint8_t> strings_;
};

} // namespace core
