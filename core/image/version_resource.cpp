#include "core/image/version_resource.h"

#include "core/byte_reader.h"

namespace core {
namespace {

constexpr char16_t kKey[] = u"VS_VERSION_INFO";
constexpr std::size_t kFixedOffset = 40; // the header, the key with its end, padded to 4 bytes
constexpr std::uint16_t kFixedSize = 52; // VS_FIXEDFILEINFO: 13 DWORDs
constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;

} // namespace

std::optional<FileVersion> FixedFileVersion(std::span<const std::uint8_t> resource) noexcept {
    ByteReader header(resource);
    const std::uint16_t length = header.U16();
    const std::uint16_t valueLength = header.U16();
    header.U16();                      // the value's type: binary
    for (const char16_t unit : kKey) { // the terminating zero included
        if (header.U16() != unit) {
            return std::nullopt;
        }
    }
    if (!header.Ok() || length > resource.size() || valueLength < kFixedSize ||
        length < kFixedOffset + kFixedSize) {
        return std::nullopt;
    }
    ByteReader fixed(resource, kFixedOffset);
    const std::uint32_t signature = fixed.U32();
    fixed.U32(); // the structure's version
    const std::uint32_t mostSignificant = fixed.U32();
    const std::uint32_t leastSignificant = fixed.U32();
    if (!fixed.Ok() || signature != kFixedSignature) {
        return std::nullopt;
    }
    return FileVersion{mostSignificant, leastSignificant};
}

} // namespace core
