// Bounds-checked little-endian reading from a byte span, for the parsers of executable files
// that may be truncated or corrupt. A read past the end yields zero and marks the reader failed,
// so a parser can read a whole record and check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace core {

// A cursor over `bytes`; never reads outside them.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes, std::size_t offset = 0) noexcept
        : bytes_(bytes), offset_(offset), ok_(offset <= bytes.size()) {}

    // Whether every read so far stayed inside the span.
    bool Ok() const noexcept { return ok_; }
    std::size_t Offset() const noexcept { return offset_; }
    std::size_t Remaining() const noexcept { return ok_ ? bytes_.size() - offset_ : 0; }
    bool AtEnd() const noexcept { return Remaining() == 0; }

    std::uint8_t U8() noexcept { return static_cast<std::uint8_t>(Fixed(1)); }
    std::uint16_t U16() noexcept { return static_cast<std::uint16_t>(Fixed(2)); }
    std::uint32_t U32() noexcept { return static_cast<std::uint32_t>(Fixed(4)); }
    std::uint64_t U64() noexcept { return Fixed(8); }
    // A little-endian value of `size` bytes (at most 8).
    std::uint64_t Fixed(std::size_t size) noexcept {
        if (!Has(size) || size > 8) {
            return Fail();
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(bytes_[offset_ + i]) << (8 * i);
        }
        offset_ += size;
        return value;
    }

    // LEB128, as DWARF encodes it. Bits beyond 64 are dropped; the encoding's length is not
    // limited, since every byte read moves the cursor forward.
    std::uint64_t Uleb() noexcept {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = U8();
            if (!ok_) {
                return 0;
            }
            if (shift < 64) {
                value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
    }
    std::int64_t Sleb() noexcept {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = U8();
            if (!ok_) {
                return 0;
            }
            if (shift < 64) {
                value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            }
            shift += 7;
        } while ((byte & 0x80) != 0);
        if (shift < 64 && (byte & 0x40) != 0) {
            value |= ~std::uint64_t{0} << shift;
        }
        return static_cast<std::int64_t>(value);
    }

    // A NUL-terminated string, without its NUL; fails when the span ends before the NUL.
    std::string_view CString() noexcept {
        if (!ok_) {
            return {};
        }
        for (std::size_t i = offset_; i < bytes_.size(); ++i) {
            if (bytes_[i] == 0) {
                const std::string_view text(reinterpret_cast<const char*>(bytes_.data()) + offset_,
                                            i - offset_);
                offset_ = i + 1;
                return text;
            }
        }
        Fail();
        return {};
    }

    void Skip(std::uint64_t size) noexcept {
        if (Has(size)) {
            offset_ += static_cast<std::size_t>(size);
        } else {
            Fail();
        }
    }

    // The next `size` bytes, or an empty span (and a failed reader) when fewer remain.
    std::span<const std::uint8_t> Bytes(std::uint64_t size) noexcept {
        if (!Has(size)) {
            Fail();
            return {};
        }
        const auto part = bytes_.subspan(offset_, static_cast<std::size_t>(size));
        offset_ += static_cast<std::size_t>(size);
        return part;
    }

private:
    bool Has(std::uint64_t size) const noexcept { return ok_ && size <= bytes_.size() - offset_; }
    std::uint64_t Fail() noexcept {
        ok_ = false;
        return 0;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_;
    bool ok_;
};

// The little-endian 32-bit value at `offset` in `bytes`; 0 when it does not lie wholly inside.
inline std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    ByteReader reader(bytes, offset);
    return reader.U32();
}

// The NUL-terminated string at `offset` in `bytes`, or nothing when it does not end inside them.
inline std::optional<std::string_view> CStringAt(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t offset) noexcept {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    ByteReader reader(bytes, static_cast<std::size_t>(offset));
    const std::string_view text = reader.CString();
    if (!reader.Ok()) {
        return std::nullopt;
    }
    return text;
}

} // namespace core
