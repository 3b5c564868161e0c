// The rules that turn a source file's tail window into the tag switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// The tail window is the file's last 512 bytes; a shorter file has none.
inline constexpr std::size_t kTailWindowSize = 512;

// The window's text bytes: up to, not including, the first zero byte, or all of them.
std::span<const std::uint8_t> WindowTextBytes(std::span<const std::uint8_t> window);

// The decoded window text when it mentions "insur", else empty.
std::u16string TailResult(std::u16string_view windowText);

// "/insur=" and the value that follows the first "insur":" key, or empty without a key.
std::u16string InsurSwitchFromText(std::u16string_view text);

} // namespace core
