// Prints what the core's symbol readers make of a PE file, for the comparison with the binary
// utilities (symbolizer_reference_test.py).
//   symbols_dump FILE functions   one line per function: rva, size, stored name, shown name
//   symbols_dump FILE describe    reads hexadecimal RVAs from stdin, one line per address:
//                                 rva, function, offset, unit, line, distance ("-" unknown)
#include "core/symbolizer.h"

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

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: symbols_dump FILE functions|describe\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
    if (!in || !symbolizer.IsImage()) {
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
    std::cerr << "symbols_dump: unknown mode " << mode << "\n";
    return 2;
}
