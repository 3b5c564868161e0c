// The "processes" report plug-in.
#pragma once

#include <cstddef>
#include <span>

namespace crash {

// At install: reserves the room for the system's list of processes, which the first call of
// WriteProcessesSection otherwise does.
void PrepareProcessesSection();

// Writes the "processes" section into `out`: one line per running process; cut at a line
// boundary when it does not fit. Returns the bytes written.
std::size_t WriteProcessesSection(std::span<char> out) noexcept;

} // namespace crash
