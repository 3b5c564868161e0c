// Little-endian and LEB128 output into a byte vector, for the build's writers of DWARF-like
// tables (the counterpart of ByteReader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace core {

inline void AppendFixed(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline void AppendUleb(std::vector<std::uint8_t>& out, std::uint64_t value) {
    do {
        const auto low = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        out.push_back(value != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
    } while (value != 0);
}

inline void AppendSleb(std::vector<std::uint8_t>& out, std::int64_t value) {
    for (;;) {
        const auto low = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7; // arithmetic: the sign stays
        const bool done = (value == 0 && (low & 0x40) == 0) || (value == -1 && (low & 0x40) != 0);
        out.push_back(done ? low : static_cast<std::uint8_t>(low | 0x80));
        if (done) {
            return;
        }
    }
}

inline void AppendBytes(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace core
