// Prints what the core's call-frame and inline readers make of a PE file, for the comparison
// with the binary utilities (dwarf_reference_test.py). Reads hexadecimal addresses from stdin.
//   dwarf_dump FILE frames   virtual addresses; one line each, in objdump's frames-interp
//                            notation: address, CFA, the rules of eax..eip, the return column;
//                            "-" when no FDE holds the address, "!" when its row does not run
//   dwarf_dump FILE inline   RVAs; per address a line "@ rva", then one line per entry of the
//                            inline chain, innermost first: function, unit, line ("-" unknown)
//   dwarf_dump FILE inline-size   (no input) the size a compact table would need to hold the
//                            chains of every byte of .text but the innermost line (which the
//                            kept line table gives); see PrintInlineSize
#include "core/dwarf/dwarf_cfi.h"
#include "core/dwarf/dwarf_inline.h"
#include "core/image/pe_image.h"
#include "core/stack/symbolizer.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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

std::size_t LebSize(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Sizes of a compact table for every byte of .text: runs of addresses with one chain, as
// LEB128 (start distance, chain number); the distinct chains as a tree of their outer parts,
// each node LEB128 (name, outer node, call file, call line); the distinct names as stored or
// demangled, NUL-terminated. Files number the kept line table's. With `inlinedOnly`, code
// outside inlined calls counts as no chain, since the symbol table names its function.
void PrintInlineSize(std::span<const std::uint8_t> bytes, bool demangle, bool inlinedOnly) {
    const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
    const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
    const core::PeSection* text = image->FindSection(".text");
    const core::InlineTable table = core::InlineTable::Read(*image, symbolizer.Lines());
    std::map<std::string, std::size_t> names;
    std::map<std::string, std::size_t> files;
    // (name, outer node, file, line) -> node; node 0 is the empty chain.
    std::map<std::vector<std::size_t>, std::size_t> nodes;
    std::size_t runs = 0;
    std::size_t runBytes = 0;
    std::size_t inlinedBytes = 0;
    std::size_t coveredBytes = 0;
    std::size_t lastNode = SIZE_MAX;
    std::uint32_t lastStart = text->virtualAddress;
    std::vector<core::InlineFrame> chain;
    for (std::uint32_t rva = text->virtualAddress; rva < text->virtualAddress + text->Extent();
         ++rva) {
        table.Describe(rva, symbolizer.Lines(), chain, demangle);
        if (inlinedOnly && chain.size() == 1) {
            chain.clear();
        }
        std::size_t node = 0;
        // From the outermost function in: each entry's call site is the one of the entry
        // inside it.
        for (std::size_t i = chain.size(); i-- > 0;) {
            const std::size_t name = names.emplace(chain[i].function, names.size()).first->second;
            std::size_t file = 0;
            std::size_t line = 0;
            if (i + 1 < chain.size()) {
                file = files.emplace(chain[i + 1].unit, files.size()).first->second;
                line = chain[i + 1].line.value_or(0);
            }
            node = nodes.emplace(std::vector<std::size_t>{name, node, file, line}, nodes.size() + 1)
                       .first->second;
        }
        coveredBytes += chain.empty() ? 0 : 1;
        inlinedBytes += chain.size() > 1 ? 1 : 0;
        if (node != lastNode) {
            ++runs;
            runBytes += LebSize(rva - lastStart) + LebSize(node);
            lastNode = node;
            lastStart = rva;
        }
    }
    std::size_t nodeBytes = 0;
    for (const auto& [key, id] : nodes) {
        for (const std::size_t value : key) {
            nodeBytes += LebSize(value);
        }
    }
    std::size_t nameBytes = 0;
    for (const auto& [name, id] : names) {
        nameBytes += name.size() + 1;
    }
    std::printf("names %s%s: text bytes %u, in a DWARF function %zu, inlined %zu\n",
                demangle ? "demangled" : "as stored", inlinedOnly ? ", inlined code only" : "",
                text->Extent(), coveredBytes, inlinedBytes);
    std::printf("  runs %zu (%zu bytes), chain nodes %zu (%zu bytes), names %zu (%zu bytes), "
                "files %zu; total %zu bytes\n",
                runs, runBytes, nodes.size(), nodeBytes, names.size(), nameBytes, files.size(),
                runBytes + nodeBytes + nameBytes);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: dwarf_dump FILE frames|inline|inline-size\n";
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
    if (mode == "inline-size") {
        PrintInlineSize(bytes, false, false);
        PrintInlineSize(bytes, false, true);
        PrintInlineSize(bytes, true, false);
        return 0;
    }
    std::cerr << "dwarf_dump: unknown mode " << mode << "\n";
    return 2;
}
