#include "core/stack/symbolizer.h"

#include <utility>

namespace core {
namespace {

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

Symbolizer::Symbolizer(std::span<const std::uint8_t> bytes, PeLayout layout,
                       InlineDeriver deriveInlines)
    : image_(PeImage::Parse(bytes, layout)) {
    if (!image_) {
        return;
    }
    functions_ = FunctionTable::Read(*image_);
    lines_ =
        DwarfLineTable::Read(LineSections(*image_), image_->ImageBase(), image_->SizeOfImage());
    exports_ = ExportTable::Read(*image_);
    if (const PeSection* inlined = image_->FindSection(".debug_inlined")) {
        inlined_ = InlineIndex::Read(image_->SectionData(*inlined));
    } else if (deriveInlines != nullptr && image_->FindSection(".debug_info") != nullptr) {
        // What the build would keep, so that a copy as linked gives the shipped copy's chains.
        derived_ = deriveInlines(*image_, lines_);
        derivedLines_ = DwarfLineTable::Read({derived_.line, derived_.lineStr, {}},
                                             image_->ImageBase(), image_->SizeOfImage());
        inlined_ = InlineIndex::Read(derived_.inlined);
    }
}

std::optional<std::int64_t> Symbolizer::Distance(std::optional<std::uint32_t> start,
                                                 std::uint32_t file, std::uint32_t line) const {
    if (!start) {
        return std::nullopt;
    }
    const auto first = lines_.Find(*start);
    const std::string unit = lines_.File(file).Path();
    if (first && first->line != 0 && !unit.empty() &&
        (first->file == file || lines_.File(first->file).Path() == unit)) {
        return std::int64_t{line} - std::int64_t{first->line};
    }
    return std::nullopt;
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
    info.lineDistance = Distance(start, line->file, line->line);
    return info;
}

void Symbolizer::DescribeChain(std::uint32_t rva, std::vector<SymbolInfo>& entries) const {
    entries.clear();
    SymbolInfo outermost = Describe(rva);
    std::uint32_t call = inlined_.CallAt(rva);
    if (call == kNoInlineEntry) {
        entries.push_back(std::move(outermost));
        return;
    }
    // Each entry's place: the innermost's from the line table, each other's from the call of
    // the entry inside it.
    std::uint32_t file = kNoInlineEntry;
    std::uint32_t line = 0;
    if (const auto row = ChainLines().Find(rva)) {
        file = row->file;
        line = row->line;
    }
    // Outer calls come before inner ones in the index, so this ends.
    while (call != kNoInlineEntry) {
        const InlineCall& site = inlined_.Call(call);
        const InlineName& name = inlined_.Name(site.name);
        SymbolInfo entry;
        entry.inlined = true;
        entry.function =
            name.name.starts_with("_Z") ? DisplaySymbolName(name.name, false) : name.name;
        entry.functionOffset = outermost.functionOffset;
        if (file != kNoInlineEntry) {
            entry.unit = ChainLines().File(file).Path();
        }
        if (line != 0) {
            entry.line = line;
            if (file != kNoInlineEntry && file == name.declFile && name.declLine != 0) {
                entry.lineDistance = std::int64_t{line} - std::int64_t{name.declLine};
            }
        }
        entries.push_back(std::move(entry));
        file = site.callFile;
        line = site.callLine;
        call = site.outer;
    }
    outermost.unit = file != kNoInlineEntry ? ChainLines().File(file).Path() : std::string();
    outermost.line.reset();
    outermost.lineDistance.reset();
    if (line != 0) {
        outermost.line = line;
        if (outermost.functionOffset) {
            outermost.lineDistance = Distance(rva - *outermost.functionOffset, file, line);
        }
    }
    entries.push_back(std::move(outermost));
}

} // namespace core
