// The "modules" report plug-in.
#pragma once

#include <cstddef>
#include <span>

namespace crash {

// Writes the "modules" section into `out`: one line per module loaded in this process, in
// address order; cut at a line boundary when it does not fit. Returns the bytes written.
std::size_t WriteModulesSection(std::span<char> out) noexcept;

} // namespace crash
