// The named exports of a PE image, for naming code in modules that carry no symbols (system
// DLLs): an address is shown as the nearest export before it.
#pragma once

#include "core/image/pe_image.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace core {

// One named export that leads to code or data of the image (forwarders are left out).
struct PeExport {
    std::uint32_t rva = 0;
    std::string_view name;
};

// The export directory's names, by address. Works on both layouts: a file read from disk, or a
// module as it is mapped in memory.
class ExportTable {
public:
    ExportTable() = default;
    static ExportTable Read(const PeImage& image);

    // Sorted by address, then name.
    std::span<const PeExport> Exports() const noexcept { return exports_; }
    // The export with the greatest address not above `rva` in the section that holds `rva`,
    // or null.
    const PeExport* Nearest(const PeImage& image, std::uint32_t rva) const noexcept;

private:
    std::vector<PeExport> exports_;
};

} // namespace core
