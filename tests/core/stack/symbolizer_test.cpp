#include "core/stack/symbolizer.h"

#include "core/dwarf/report_tables.h"
#include "tests/core/dwarf/dwarf_info_fixture.h"
#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The fixture's functions as the build ships them: COFF symbols, and the line table and index of
// inlined calls derived from its DWARF. Outer (0x1000, a.cpp 10) holds Inner at 0x1010-0x1030
// and 0x1080-0x1090 (called at a.cpp 42; declared at inner.h 18), which holds Helper at
// 0x1018-0x101c and 0x1080-0x1084 (called at inner.h 7; no declaration line).
test_pe::Image InlinedProgram(const Bytes* inlined = nullptr) {
    using dwarf_fixture::kBase;
    using dwarf_fixture::kSize;
    const dwarf_fixture::Fixture fixture;
    const core::DwarfLineTable lines =
        core::DwarfLineTable::Read({fixture.line, {}, {}}, kBase, kSize);
    const core::InlineTable dwarf =
        core::InlineTable::Read(fixture.Sections(), kBase, kSize, lines);
    const core::ReportTables tables = core::DeriveReportTables(lines, dwarf, kBase);

    test_pe::Image image;
    image.sections.push_back({".text", 0x1000, Bytes(0x500, 0x90)});
    image.sections.push_back({".debug_line", 0x2000, tables.line, test_pe::kDebug});
    image.sections.push_back({".debug_line_str", 0x3000, tables.lineStr, test_pe::kDebug});
    image.sections.push_back(
        {".debug_inlined", 0x4000, inlined ? *inlined : tables.inlined, test_pe::kDebug});
    image.symbols = {
        {"__ZN3app5OuterEi@4", 0x00},
        {".text", 0x100, 1, 0, 3, 1},
        {"_plain@8", 0x400},
    };
    return image;
}

// An entry of a chain: every entry has the address's offset into the function it lies in.
struct Entry {
    std::string function;
    std::optional<std::uint32_t> offset;
    std::string unit;
    std::optional<std::uint32_t> line;
    std::optional<std::int64_t> distance;
};

TEST(Symbolizer, DescribesTheFunctionsInlinedAtAnAddress) {
    const Bytes file = test_pe::Build(InlinedProgram());
    const core::Symbolizer symbolizer(file, core::PeLayout::File);
    const std::string outer = "app::Outer(int)";
    const std::string helper = "app::Helper()";
    struct Case {
        std::uint32_t rva;
        std::vector<Entry> chain;
    };
    const Case cases[] = {
        // Nothing inlined: Describe's entry.
        {0x1005, {{outer, 5, "/src/a.cpp", 10, 0}}},
        // Inner's own line, its distance from its declaration; Outer at the call's line.
        {0x1012,
         {{"app::Inner", 0x12, "/src/inner.h", 20, 2}, {outer, 0x12, "/src/a.cpp", 42, 32}}},
        {0x1019,
         {{helper, 0x19, "/src/inner.h", 30, std::nullopt},
          {"app::Inner", 0x19, "/src/inner.h", 7, -11},
          {outer, 0x19, "/src/a.cpp", 42, 32}}},
        // In another file than its declaration: no distance.
        {0x1084,
         {{"app::Inner", 0x84, "/src/a.cpp", 12, std::nullopt},
          {outer, 0x84, "/src/a.cpp", 42, 32}}},
        // The DWARF 4 unit: the outermost line in another file than the function's first.
        {0x1415,
         {{"app::Inner", 0x15, "b.c", 3, std::nullopt},
          {"plain", 0x15, "inc/b.h", 5, std::nullopt}}},
    };
    std::vector<core::SymbolInfo> entries;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rva);
        symbolizer.DescribeChain(c.rva, entries);
        ASSERT_EQ(entries.size(), c.chain.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            const Entry& e = c.chain[i];
            EXPECT_EQ(entries[i].function, e.function);
            EXPECT_EQ(entries[i].functionOffset, e.offset);
            EXPECT_EQ(entries[i].unit, e.unit);
            EXPECT_EQ(entries[i].line, e.line);
            EXPECT_EQ(entries[i].lineDistance, e.distance);
            EXPECT_EQ(entries[i].inlined, i + 1 < entries.size());
        }
    }
}

// Without a sound index a call stack still gets Describe's entry for every address.
TEST(Symbolizer, DescribesOneEntryWithoutAnIndex) {
    Bytes bad = {'I', 'N', 'L', 1, 0, 0, 2, 0x10, 1};
    const Bytes withBadIndex = test_pe::Build(InlinedProgram(&bad));
    const Bytes withoutIndex = test_pe::Build(Program());
    std::vector<core::SymbolInfo> entries;
    for (const Bytes* file : {&withBadIndex, &withoutIndex}) {
        const core::Symbolizer symbolizer(*file, core::PeLayout::File);
        for (const std::uint32_t rva : {0x1012u, 0x1046u, 0x5000u}) {
            SCOPED_TRACE(rva);
            symbolizer.DescribeChain(rva, entries);
            ASSERT_EQ(entries.size(), 1u);
            const core::SymbolInfo alone = symbolizer.Describe(rva);
            EXPECT_EQ(entries[0].function, alone.function);
            EXPECT_EQ(entries[0].unit, alone.unit);
            EXPECT_EQ(entries[0].line, alone.line);
            EXPECT_EQ(entries[0].lineDistance, alone.lineDistance);
            EXPECT_FALSE(entries[0].inlined);
        }
    }
}

} // namespace
