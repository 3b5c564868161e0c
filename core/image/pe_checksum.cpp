#include "core/image/pe_checksum.h"

#include "core/byte_reader.h"

namespace core {
namespace {

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

} // namespace

std::optional<std::size_t> PeChecksumOffset(std::span<const std::uint8_t> image) {
    constexpr std::size_t kNewHeaderPointer = 0x3c;
    constexpr std::size_t kFileHeaderSize = 20;
    constexpr std::size_t kChecksumInOptionalHeader = 64;
    if (image.size() < kNewHeaderPointer + 4 || image[0] != 'M' || image[1] != 'Z') {
        return std::nullopt;
    }
    const std::size_t peHeader = U32At(image, kNewHeaderPointer);
    const std::size_t optionalHeader = peHeader + 4 + kFileHeaderSize;
    const std::size_t checksum = optionalHeader + kChecksumInOptionalHeader;
    // Compared against the size first, so no sum can wrap around.
    if (peHeader > image.size() || image.size() - peHeader < checksum - peHeader + 4) {
        return std::nullopt;
    }
    if (U32At(image, peHeader) != 0x00004550) { // "PE\0\0"
        return std::nullopt;
    }
    const std::uint16_t magic = ReadU16(image, optionalHeader);
    if (magic != 0x10b && magic != 0x20b) { // PE32, PE32+
        return std::nullopt;
    }
    return checksum;
}

std::uint32_t StoredPeChecksum(std::span<const std::uint8_t> image, std::size_t offset) {
    return U32At(image, offset);
}

std::uint32_t ComputePeChecksum(std::span<const std::uint8_t> image, std::size_t checksumOffset) {
    // Folding once at the end gives the same one's-complement sum as folding after every word,
    // so the plain sum can be taken first and the field's own bytes taken out of it exactly.
    // 64 bits hold the sum of any file a 32-bit size can describe.
    std::uint64_t sum = 0;
    const std::size_t size = image.size();
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += ReadU16(image, i);
    }
    if (size % 2 != 0) {
        sum += image[size - 1];
    }
    for (std::size_t i = checksumOffset; i < checksumOffset + 4 && i < size; ++i) {
        sum -= static_cast<std::uint64_t>(image[i]) << (i % 2 * 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(sum + size);
}

void PeChecksumAccumulator::Add(std::span<const std::uint8_t> bytes) {
    // A byte at an even file offset is the low half of its word, at an odd one the high half,
    // wherever the piece starts; the unfolded sum of the halves is the sum of the words.
    const std::uint64_t start = size_;
    std::size_t i = 0;
    if (start % 2 != 0 && !bytes.empty()) {
        sum_ += static_cast<std::uint64_t>(bytes[0]) << 8;
        i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2) {
        sum_ += ReadU16(bytes, i);
    }
    if (i < bytes.size()) {
        sum_ += bytes[i];
    }
    // The field's bytes that lie in this piece are taken out again.
    const std::uint64_t end = start + bytes.size();
    for (std::uint64_t at = checksumOffset_; at < checksumOffset_ + 4; ++at) {
        if (at >= start && at < end) {
            sum_ -= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(at - start)])
                    << (at % 2 * 8);
        }
    }
    size_ = end;
}

std::uint32_t PeChecksumAccumulator::Result() const {
    std::uint64_t sum = sum_;
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(sum + size_);
}

} // namespace core
