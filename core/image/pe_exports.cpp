#include "core/image/pe_exports.h"

#include "core/byte_reader.h"

#include <algorithm>

namespace core {

ExportTable ExportTable::Read(const PeImage& image) {
    ExportTable table;
    const PeDataDirectory directory = image.Directory(0);
    ByteReader header(image.At(directory.rva, 40));
    if (directory.rva == 0 || !header.Ok() || header.AtEnd()) {
        return table;
    }
    header.Skip(20); // flags, time stamp, version, name, ordinal base
    const std::uint32_t functionCount = header.U32();
    const std::uint32_t nameCount = header.U32();
    const std::uint32_t functionsRva = header.U32();
    const std::uint32_t namesRva = header.U32();
    const std::uint32_t ordinalsRva = header.U32();
    // The arrays are read as far as the image holds them, so their counts cannot run away.
    const auto functions = image.From(functionsRva);
    const auto names = image.From(namesRva);
    const auto ordinals = image.From(ordinalsRva);
    const std::size_t usableNames =
        std::min({std::size_t{nameCount}, names.size() / 4, ordinals.size() / 2});
    const std::size_t usableFunctions = std::min<std::size_t>(functionCount, functions.size() / 4);
    for (std::size_t i = 0; i < usableNames; ++i) {
        const std::uint16_t index = ByteReader(ordinals, i * 2).U16();
        if (index >= usableFunctions) {
            continue;
        }
        const std::uint32_t rva = ByteReader(functions, std::size_t{index} * 4).U32();
        // An address inside the export directory is a forwarder's "dll.name" text.
        if (rva == 0 || (rva >= directory.rva && rva - directory.rva < directory.size)) {
            continue;
        }
        const auto name = CStringAt(image.From(ByteReader(names, i * 4).U32()), 0);
        if (name && !name->empty()) {
            table.exports_.push_back({rva, *name});
        }
    }
    std::sort(table.exports_.begin(), table.exports_.end(),
              [](const PeExport& a, const PeExport& b) {
                  return a.rva != b.rva ? a.rva < b.rva : a.name < b.name;
              });
    return table;
}

const PeExport* ExportTable::Nearest(const PeImage& image, std::uint32_t rva) const noexcept {
    const PeSection* section = image.SectionAt(rva);
    auto it =
        std::upper_bound(exports_.begin(), exports_.end(), rva,
                         [](std::uint32_t value, const PeExport& e) { return value < e.rva; });
    if (section == nullptr || it == exports_.begin()) {
        return nullptr;
    }
    --it;
    while (it != exports_.begin() && (it - 1)->rva == it->rva) {
        --it;
    }
    return section->Contains(it->rva) ? &*it : nullptr;
}

} // namespace core
