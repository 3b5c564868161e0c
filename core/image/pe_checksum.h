// The PE image checksum over a file's bytes, as the loader's CheckSumMappedFile computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace core {

// Where the optional header's CheckSum field lies, or nothing when `image` is not a PE file.
std::optional<std::size_t> PeChecksumOffset(std::span<const std::uint8_t> image);

// The value stored in the CheckSum field at `offset`.
std::uint32_t StoredPeChecksum(std::span<const std::uint8_t> image, std::size_t offset);

// The file's 16-bit word sum with end-around carry, leaving out the 4 bytes at
// `checksumOffset` (a final odd byte is a word of its own), plus the file's size.
std::uint32_t ComputePeChecksum(std::span<const std::uint8_t> image, std::size_t checksumOffset);

// The same checksum over a file taken in consecutive pieces of any sizes, so that a file can be
// read a buffer at a time: after Add of every piece in order, Result equals ComputePeChecksum
// over their concatenation.
class PeChecksumAccumulator {
public:
    explicit PeChecksumAccumulator(std::size_t checksumOffset) : checksumOffset_(checksumOffset) {}

    // Adds the file's next bytes.
    void Add(std::span<const std::uint8_t> bytes);

    // The checksum of all bytes added so far.
    std::uint32_t Result() const;

    // How many bytes have been added.
    std::uint64_t size() const { return size_; }

private:
    std::size_t checksumOffset_;
    std::uint64_t size_ = 0;
    std::uint64_t sum_ = 0; // unfolded, as in ComputePeChecksum
};

} // namespace core
