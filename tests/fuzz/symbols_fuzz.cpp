// The symbol readers over arbitrary bytes: read as a PE file and as a mapped image, and the
// same bytes read as a bare DWARF line table (with themselves as its string sections) and as a
// version resource.
//
// Besides what the sanitizers catch, every run checks what the readers promise whatever the
// bytes: every name and path they hand out lies inside the input; functions have extents and
// are found again at both ends; a described address's offset leads back to a function's start,
// and a line distance comes only with a line.
#include "core/dwarf/dwarf_lines.h"
#include "core/image/version_resource.h"
#include "core/stack/symbolizer.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

using fuzz::Check;

struct Input {
    std::span<const std::uint8_t> bytes;

    bool Holds(std::string_view text) const {
        const auto* begin = reinterpret_cast<const char*>(bytes.data());
        return text.empty() ||
               (text.data() >= begin && text.data() + text.size() <= begin + bytes.size());
    }
};

void CheckDescribe(const core::Symbolizer& symbolizer, std::uint32_t rva) {
    const core::SymbolInfo info = symbolizer.Describe(rva);
    Check(info.functionOffset.has_value() == !info.function.empty());
    if (info.functionOffset && !info.fromExport) {
        const core::FunctionSymbol* function = symbolizer.Functions().Find(rva);
        Check(function != nullptr && function->rva == rva - *info.functionOffset);
    }
    Check(!info.lineDistance || info.line);
    Check(!info.line || *info.line != 0);
}

void CheckSymbolizer(const Input& input, core::PeLayout layout) {
    const core::Symbolizer symbolizer(input.bytes, layout);
    if (!symbolizer.IsImage()) {
        return;
    }
    std::vector<std::uint32_t> rvas;
    for (const core::FunctionSymbol& f : symbolizer.Functions().Functions()) {
        Check(input.Holds(f.name));
        Check(f.size > 0);
        Check(symbolizer.Functions().Find(f.rva)->rva == f.rva);
        Check(symbolizer.Functions().Find(f.rva + f.size - 1)->rva == f.rva);
        rvas.push_back(f.rva);
        rvas.push_back(f.rva + f.size - 1);
    }
    for (const core::PeExport& e : symbolizer.Exports().Exports()) {
        Check(input.Holds(e.name));
        rvas.push_back(e.rva);
        rvas.push_back(e.rva + 3);
    }
    // A few addresses from the input itself, so the fuzzer can aim at the tables' edges.
    for (std::size_t i = 0; i + 4 <= input.bytes.size() && i < 64; i += 4) {
        rvas.push_back(static_cast<std::uint32_t>(
            input.bytes[i] | input.bytes[i + 1] << 8 | input.bytes[i + 2] << 16 |
            static_cast<std::uint32_t>(input.bytes[i + 3]) << 24));
    }
    for (std::size_t i = 0; i < rvas.size() && i < 512; ++i) {
        CheckDescribe(symbolizer, rvas[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input{std::span<const std::uint8_t>(data, size)};
    CheckSymbolizer(input, core::PeLayout::File);
    CheckSymbolizer(input, core::PeLayout::Loaded);
    (void)core::FixedFileVersion(input.bytes);

    const core::DwarfLineTable table =
        core::DwarfLineTable::Read({input.bytes, input.bytes, input.bytes}, 0x400000, 0x100000);
    for (std::uint32_t index = 0; index < table.FileCount(); ++index) {
        const core::DwarfFile& file = table.File(index);
        Check(input.Holds(file.compDir) && input.Holds(file.dir) && input.Holds(file.name));
        (void)file.Path();
    }
    for (std::uint32_t rva = 0; rva < 0x2000; rva += 0x11) {
        if (const auto line = table.Find(rva)) {
            Check(line->file == UINT32_MAX || line->file < table.FileCount());
        }
    }
    return 0;
}
