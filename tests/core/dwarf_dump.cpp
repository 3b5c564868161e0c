// Prints what the core's call-frame and inline readers make of a PE file, for the comparison
// with the binary utilities (dwarf_reference_test.py). Reads hexadecimal addresses from stdin.
//   dwarf_dump FILE frames   virtual addresses; one line each, in objdump's frames-interp
//                            notation: address, CFA, the rules of eax..eip, the return column;
//                            "-" when no FDE holds the address, "!" when its row does not run
//   dwarf_dump FILE inline   RVAs; per address a line "@ rva", then one line per entry of the
//                            inline chain, innermost first: function, unit, line ("-" unknown)
#include "core/dwarf_cfi.h"
#include "core/dwarf_inline.h"
#include "core/pe_image.h"
#include "core/symbolizer.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kRegNames[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};

std::string RegName(std::uint8_t reg) {
    return reg < core::kCfiRegCount ? kRegNames[reg] : "r" + std::to_string(reg);
}

std::string Signed(std::int32_t value) {
    return (value >= 0 ? "+" : "") + std::to_string(value);
}

std::string RuleText(const core::CfiRule& rule) {
    switch (rule.kind) {
    case core::CfiRuleKind::Unspecified:
    case core::CfiRuleKind::Undefined:
        return "u";
    case core::CfiRuleKind::SameValue:
        return "s";
    case core::CfiRuleKind::Offset:
        return "c" + Signed(rule.offset);
    case core::CfiRuleKind::ValOffset:
        return "v" + Signed(rule.offset);
    case core::CfiRuleKind::Register:
        return RegName(rule.reg);
    case core::CfiRuleKind::Expression:
        return "exp";
    case core::CfiRuleKind::ValExpression:
        return "vexp";
    }
    return "?";
}

int DumpFrames(const core::PeImage& image) {
    const core::PeSection* section = image.FindSection(".eh_frame");
    if (section == nullptr) {
        std::cerr << "no .eh_frame\n";
        return 2;
    }
    const core::CfiTable table = core::CfiTable::Build(
        image.SectionData(*section),
        static_cast<std::uint32_t>(image.ImageBase()) + section->virtualAddress);
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto address = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
        core::CfiRow row;
        if (table.Find(address) == nullptr) {
            std::printf("%08x\t-\n", address);
            continue;
        }
        if (!table.RowAt(address, row)) {
            std::printf("%08x\t!\n", address);
            continue;
        }
        std::string text =
            row.cfaIsExpression ? "exp" : RegName(row.cfaReg) + Signed(row.cfaOffset);
        for (const core::CfiRule& rule : row.rules) {
            text += "\t" + RuleText(rule);
        }
        std::printf("%08x\t%s\t%u\t%08x\t%08x\n", address, text.c_str(), row.returnColumn,
                    row.fdeStart, row.fdeEnd);
    }
    return 0;
}

int DumpInline(std::span<const std::uint8_t> bytes) {
    const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
    const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
    const core::InlineTable table = core::InlineTable::Read(*image, symbolizer.Lines());
    std::string line;
    std::vector<core::InlineFrame> chain;
    while (std::getline(std::cin, line)) {
        const auto rva = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
        std::printf("@ %08x\n", rva);
        table.Describe(rva, symbolizer.Lines(), chain);
        for (const core::InlineFrame& frame : chain) {
            std::printf("%s\t%s\t%s\n", frame.function.empty() ? "-" : frame.function.c_str(),
                        frame.unit.empty() ? "-" : frame.unit.c_str(),
                        frame.line ? std::to_string(*frame.line).c_str() : "-");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: dwarf_dump FILE frames|inline\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
    if (!in || !image) {
        std::cerr << argv[1] << ": not a readable PE file\n";
        return 2;
    }
    const std::string mode = argv[2];
    if (mode == "frames") {
        return DumpFrames(*image);
    }
    if (mode == "inline") {
        return DumpInline(bytes);
    }
    std::cerr << "dwarf_dump: unknown mode " << mode << "\n";
    return 2;
}
