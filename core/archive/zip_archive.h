// Reading the members of a ZIP archive, such as the release's debug package, from its bytes:
// the central directory (with its 64-bit records), each member's local header, and the methods
// stored and deflate, checked against the directory's sizes and CRC-32. Archives come from
// anywhere, so every length is checked, the output has a cap, and failures are return values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class ZipError {
    None,
    NotAZip,      // no end of central directory record
    BadDirectory, // the central directory or a local header lies outside the file or is malformed
    Unsupported,  // encrypted, split over disks, or a method other than stored and deflate
    TooLarge,     // the member is larger than the cap
    BadData,      // the deflate stream is malformed or cut short
    SizeMismatch, // the data does not have the size the directory gives
    ChecksumMismatch, // the data's CRC-32 is not the directory's
};

std::string_view ZipErrorText(ZipError error) noexcept;

// No debug copy comes close; a bigger member is refused rather than held in memory.
inline constexpr std::size_t kMaxZipMemberSize = std::size_t{64} << 20;

// Decompresses the raw deflate stream (no zlib or gzip wrapper) at the start of `input` into
// `output`, refusing to produce more than `limit` bytes.
ZipError Inflate(std::span<const std::uint8_t> input, std::size_t limit,
                 std::vector<std::uint8_t>& output);

struct ZipMember {
    std::string name; // as stored: '/' between folders
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeader = 0;
};

class ZipArchive {
public:
    // Reads the central directory of `bytes`, which must outlive the archive.
    static std::optional<ZipArchive> Open(std::span<const std::uint8_t> bytes, ZipError& error);

    const std::vector<ZipMember>& Members() const noexcept { return members_; }

    // The members whose file name (the part after the last '/' or '\') is `fileName`, compared
    // without regard to ASCII case; folders are left out.
    std::vector<const ZipMember*> FindByFileName(std::string_view fileName) const;

    // The member's content, checked against its size and CRC-32.
    ZipError Extract(const ZipMember& member, std::vector<std::uint8_t>& output,
                     std::size_t limit = kMaxZipMemberSize) const;

private:
    explicit ZipArchive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> bytes_;
    std::vector<ZipMember> members_;
};

} // namespace core
