// Where the bug report file lies: its first place from BugRepFile and the executable's path, and
// the second place in the user's application-data folder. The paths are written into buffers
// the caller provides, so a save needs no allocation for them.
#pragma once

#include "core/launch/path.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace core {

// Whether BugRepFile names a folder of its own: a drive, a backslash or a slash anywhere in it.
// Only a plain file name has a second place.
bool BugRepFileHasFolder(std::u16string_view bugRepFile) noexcept;

// The first place: BugRepFile itself when it starts with a drive ("X:") or a backslash, else the
// executable's folder (up to and including the last '\' or ':' of its path) followed by
// BugRepFile. Writes the path and a terminating zero into `out` and returns the path's length,
// or returns 0 when it does not fit.
std::size_t FirstBugReportPath(std::u16string_view executablePath, std::u16string_view bugRepFile,
                               std::span<char16_t> out) noexcept;

// The second place: the application-data folder, a folder named after the executable's file
// name without its extension (left out when that name is empty), then BugRepFile, joined by
// backslashes. Writes it like FirstBugReportPath.
std::size_t SecondBugReportPath(std::u16string_view appDataFolder,
                                std::u16string_view executablePath, std::u16string_view bugRepFile,
                                std::span<char16_t> out) noexcept;

} // namespace core
