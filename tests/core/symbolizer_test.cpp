#include "core/symbolizer.h"

#include "tests/core/pe_test_image.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using test_pe::Bytes;
using test_pe::LineUnit;

// An executable as the build ships it: function symbols, a boundary symbol and a line table.
test_pe::Image Program() {
    Bytes lineStr;
    LineUnit unit(5);
    unit.Dirs({"/src", "include"}).Files({{0, "main.cpp"}, {0, "main.cpp"}, {1, "guard.h"}});
    unit.SetAddress(test_pe::kImageBase + 0x1000)
        .AdvanceLine(9)
        .Copy()        // 0x1000: main.cpp 10, main()
        .Special(8, 2) // 0x1008: 12
        .AdvancePc(0x38)
        .AdvanceLine(8)
        .Copy() // 0x1040: 20, A::f()
        .SetFile(2)
        .AdvanceLine(-15)
        .Special(4, 0) // 0x1044: guard.h 5, inlined into A::f()
        .SetFile(1)
        .AdvanceLine(-5)
        .Special(4, 0) // 0x1048: line 0, compiler-generated code
        .AdvanceLine(23)
        .Special(8, 0) // 0x1050: 23
        .AdvancePc(0x10)
        .EndSequence();
    const Bytes line = unit.Build(&lineStr);

    test_pe::Image image;
    image.sections.push_back({".text", 0x1000, Bytes(0x100, 0x90)});
    image.sections.push_back({".debug_line", 0x2000, line, test_pe::kDebug});
    image.sections.push_back({".debug_line_str", 0x3000, lineStr, test_pe::kDebug});
    image.symbols = {
        {"_main", 0x00},
        {"__ZN1A1fEv", 0x40},
        {".text", 0x80, 1, 0, 3, 1}, // where code without a symbol begins
        {"_g@4", 0x90},
    };
    return image;
}

struct Expected {
    std::uint32_t rva;
    std::string function;
    std::optional<std::uint32_t> offset;
    std::string unit;
    std::optional<std::uint32_t> line;
    std::optional<std::int64_t> distance;
};

void ExpectDescribed(const core::Symbolizer& symbolizer, const Expected& e) {
    SCOPED_TRACE(e.rva);
    const core::SymbolInfo info = symbolizer.Describe(e.rva);
    EXPECT_EQ(info.function, e.function);
    EXPECT_EQ(info.functionOffset, e.offset);
    EXPECT_EQ(info.unit, e.unit);
    EXPECT_EQ(info.line, e.line);
    EXPECT_EQ(info.lineDistance, e.distance);
}

TEST(Symbolizer, DescribesAddressesOfAShippedExecutable) {
    const Bytes file = test_pe::Build(Program());
    const core::Symbolizer symbolizer(file, core::PeLayout::File);
    ASSERT_TRUE(symbolizer.IsImage());
    const Expected cases[] = {
        {0x1000, "main", 0, "/src/main.cpp", 10, 0},
        {0x100a, "main", 10, "/src/main.cpp", 12, 2},
        {0x1040, "A::f()", 0, "/src/main.cpp", 20, 0},
        // Code of another file in the function: no distance across files.
        {0x1046, "A::f()", 6, "/src/include/guard.h", 5, std::nullopt},
        // Line 0: the file is known, the line is not.
        {0x1049, "A::f()", 9, "/src/main.cpp", std::nullopt, std::nullopt},
        {0x1050, "A::f()", 0x10, "/src/main.cpp", 23, 3},
        // After the boundary symbol no function, and beyond the sequence no line.
        {0x1085, "", std::nullopt, "", std::nullopt, std::nullopt},
        // A stdcall function as a debugger names it, without "@4".
        {0x1093, "g", 3, "", std::nullopt, std::nullopt},
        {0x5000, "", std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const Expected& e : cases) {
        ExpectDescribed(symbolizer, e);
    }
    EXPECT_FALSE(symbolizer.Describe(0x1000).fromExport);
}

TEST(Symbolizer, FallsBackOnExports) {
    test_pe::Image dll;
    dll.symbolTable = false;
    dll.sections.push_back({".text", 0x1000, Bytes(0x100, 0xc3)});
    dll.sections.push_back({".edata", 0x2000,
                            test_pe::ExportDirectory(0x2000, {0x1010}, {{"CreateThing", 0}}),
                            test_pe::kData});
    dll.exportRva = 0x2000;
    dll.exportSize = 0x100;
    test_pe::Layout layout;
    const Bytes file = test_pe::Build(dll, &layout);
    const Bytes mapped = test_pe::Map(file, dll, layout);
    for (const auto& [bytes, mode] :
         {std::pair{&file, core::PeLayout::File}, std::pair{&mapped, core::PeLayout::Loaded}}) {
        const core::Symbolizer symbolizer(*bytes, mode);
        ExpectDescribed(symbolizer, {0x1024, "CreateThing", 0x14, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(symbolizer.Describe(0x1024).fromExport);
        ExpectDescribed(symbolizer, {0x100f, "", std::nullopt, "", std::nullopt, std::nullopt});
    }
}

TEST(Symbolizer, KnowsNothingOfBytesThatAreNoImage) {
    const Bytes text = {'M', 'Z', 'n', 'o'};
    const core::Symbolizer symbolizer(text, core::PeLayout::File);
    EXPECT_FALSE(symbolizer.IsImage());
    ExpectDescribed(symbolizer, {0x1000, "", std::nullopt, "", std::nullopt, std::nullopt});
}

} // namespace
