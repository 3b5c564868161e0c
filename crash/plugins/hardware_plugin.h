// The "hardware" report plug-in.
#pragma once

#include <cstddef>
#include <span>

namespace crash {

// Writes the "hardware" section into `out`: each device class with the present devices under
// it; cut at a line boundary when it does not fit. Returns the bytes written.
std::size_t WriteHardwareSection(std::span<char> out) noexcept;

} // namespace crash
