// The fixed part of a version resource, as an executable's resources store it (VS_VERSIONINFO:
// a header, the key "VS_VERSION_INFO", then VS_FIXEDFILEINFO). Portable: no Win32 here.
#pragma once

#include "core/report/plugin_section.h"

#include <cstdint>
#include <optional>
#include <span>

namespace core {

// The file version in `resource`, or nothing when it holds no valid fixed part. Reads nothing
// outside the bytes.
std::optional<FileVersion> FixedFileVersion(std::span<const std::uint8_t> resource) noexcept;

} // namespace core
