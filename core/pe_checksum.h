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

} // namespace core
