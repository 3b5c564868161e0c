#include "core/symbolizer.h"

namespace core {
namespace {

// A section the image lacks leaves its field as the default constructor made it.
DwarfLineSections LineSections(const PeImage& image) {
    DwarfLineSections sections;
    if (const PeSection* line = image.FindSection(".debug_line")) {
        sections.line = image.SectionData(*line);
    }
    if (const PeSection* lineStr = image.FindSection(".debug_line_str")) {
        sections.lineStr = image.SectionData(*lineStr);
    }
    if (const PeSection* str = image.FindSection(".debug_str")) {
        sections.str = image.SectionData(*str);
    }
    return sections;
}

} // namespace

Symbolizer::Symbolizer(std::span<const std::uint8_t> bytes, PeLayout layout)
    : image_(PeImage::Parse(bytes, layout)) {
    if (!image_) {
        return;
    }
    functions_ = FunctionTable::Read(*image_);
    lines_ =
        DwarfLineTable::Read(LineSections(*image_), image_->ImageBase(), image_->SizeOfImage());
    exports_ = ExportTable::Read(*image_);
}

SymbolInfo Symbolizer::Describe(std::uint32_t rva) const {
    SymbolInfo info;
    if (!image_) {
        return info;
    }
    std::optional<std::uint32_t> start;
    if (const FunctionSymbol* function = functions_.Find(rva)) {
        // As a debugger shows it: without a stdcall suffix.
        info.function = DisplaySymbolName(WithoutStdcallSuffix(function->name),
                                          image_->Machine() == kMachineI386);
        start = function->rva;
    } else if (const PeExport* nearest = exports_.Nearest(*image_, rva)) {
        // Export names carry no leading underscore, whatever the machine.
        info.function = DisplaySymbolName(WithoutStdcallSuffix(nearest->name), false);
        info.fromExport = true;
        start = nearest->rva;
    }
    if (start) {
        info.functionOffset = rva - *start;
    }

    const auto line = lines_.Find(rva);
    if (!line) {
        return info;
    }
    info.unit = lines_.File(line->file).Path();
    if (line->line == 0) {
        return info;
    }
    info.line = line->line;
    if (start) {
        const auto first = lines_.Find(*start);
        if (first && first->line != 0 && !info.unit.empty() &&
            (first->file == line->file || lines_.File(first->file).Path() == info.unit)) {
            info.lineDistance = std::int64_t{line->line} - std::int64_t{first->line};
        }
    }
    return info;
}

} // namespace core
