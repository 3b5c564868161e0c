// Prints what the core's symbol readers make of a PE file, for the comparison with the binary
// utilities (symbolizer_reference_test.py).
//   symbols_dump FILE functions   one line per function: rva, size, stored name, shown name
//   symbols_dump FILE describe    reads hexadecimal RVAs from stdin, one line per address:
//                                 rva, function, offset, unit, line, distance ("-" unknown)
//   symbols_dump FILE chain       reads hexadecimal RVAs from stdin; per address a line
//                                 "@ rva", then one line per entry of DescribeChain, innermost
//                                 first: function, offset, unit, line, distance, "inlined" or "-"
//   symbols_dump FILE same-lines OTHER   compares the line tables of FILE and OTHER (the same
//                                 link) at every address of .text: same path and line, or both
//                                 none; prints the count and the first differences, exit 1 on any
#include "core/stack/symbolizer.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

template <typename T> std::string OrDash(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "-";
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

} // namespace

std::vector<std::uint8_t> ReadFile(const char* path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ok = static_cast<bool>(in) || in.eof();
    return bytes;
}

void PrintEntry(const core::SymbolInfo& info) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", OrDash(info.function).c_str(),
                OrDash(info.functionOffset).c_str(), OrDash(info.unit).c_str(),
                OrDash(info.line).c_str(), OrDash(info.lineDistance).c_str(),
                info.inlined ? "inlined" : "-");
}

int SameLines(const core::Symbolizer& mine, const char* otherPath) {
    bool ok = false;
    const std::vector<std::uint8_t> bytes = ReadFile(otherPath, ok);
    const core::Symbolizer other(bytes, core::PeLayout::File);
    const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
    const core::PeSection* text = image ? image->FindSection(".text") : nullptr;
    if (!ok || text == nullptr) {
        std::cerr << otherPath << ": not a readable PE file with code\n";
        return 2;
    }
    const auto describe = [](const core::DwarfLineTable& lines, std::uint32_t rva) {
        const auto row = lines.Find(rva);
        return row ? lines.File(row->file).Path() + ":" + std::to_string(row->line)
                   : std::string("none");
    };
    std::size_t differ = 0;
    for (std::uint32_t rva = text->virtualAddress; rva < text->virtualAddress + text->Extent();
         ++rva) {
        const std::string a = describe(mine.Lines(), rva);
        const std::string b = describe(other.Lines(), rva);
        if (a != b && ++differ <= 10) {
            std::printf("%08x\t%s\t%s\n", rva, a.c_str(), b.c_str());
        }
    }
    std::printf("addresses %u, rows %zu and %zu, files %zu and %zu, differ %zu\n", text->Extent(),
                mine.Lines().RowCount(), other.Lines().RowCount(), mine.Lines().FileCount(),
                other.Lines().FileCount(), differ);
    return differ == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[2]) == "same-lines")) {
        std::cerr << "usage: symbols_dump FILE functions|describe|chain|same-lines OTHER\n";
        return 2;
    }
    bool ok = false;
    const std::vector<std::uint8_t> bytes = ReadFile(argv[1], ok);
    const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
    if (!ok || !symbolizer.IsImage()) {
        std::cerr << argv[1] << ": not a readable PE file\n";
        return 2;
    }
    const std::string mode = argv[2];
    if (mode == "functions") {
        const bool underscore =
            core::PeImage::Parse(bytes, core::PeLayout::File)->Machine() == core::kMachineI386;
        for (const core::FunctionSymbol& f : symbolizer.Functions().Functions()) {
            std::printf("%08x\t%x\t%.*s\t%s\n", f.rva, f.size, static_cast<int>(f.name.size()),
                        f.name.data(), core::DisplaySymbolName(f.name, underscore).c_str());
        }
        return 0;
    }
    if (mode == "describe") {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto rva = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
            const core::SymbolInfo info = symbolizer.Describe(rva);
            std::printf("%08x\t%s\t%s\t%s\t%s\t%s\n", rva, OrDash(info.function).c_str(),
                        OrDash(info.functionOffset).c_str(), OrDash(info.unit).c_str(),
                        OrDash(info.line).c_str(), OrDash(info.lineDistance).c_str());
        }
        return 0;
    }
    if (mode == "chain") {
        std::string line;
        std::vector<core::SymbolInfo> entries;
        while (std::getline(std::cin, line)) {
            const auto rva = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
            std::printf("@ %08x\n", rva);
            symbolizer.DescribeChain(rva, entries);
            for (const core::SymbolInfo& info : entries) {
                PrintEntry(info);
            }
        }
        return 0;
    }
    if (mode == "same-lines") {
        return SameLines(symbolizer, argv[3]);
    }
    std::cerr << "symbols_dump: unknown mode " << mode << "\n";
    return 2;
}
