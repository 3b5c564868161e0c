#include "core/dwarf/report_tables.h"

#include "core/dwarf/inline_index.h"
#include "tests/core/dwarf/dwarf_info_fixture.h"
#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dwarf_fixture::Fixture;
using dwarf_fixture::kBase;
using dwarf_fixture::kSize;
using test_pe::Bytes;
using test_pe::LineUnit;

// What a line table says at an address, as the symbolizer uses it.
std::string RowText(const core::DwarfLineTable& lines, std::uint32_t rva) {
    const auto row = lines.Find(rva);
    return row ? lines.File(row->file).Path() + ":" + std::to_string(row->line) : "none";
}

core::DwarfLineTable ReadCompact(const core::ReportTables& tables) {
    return core::DwarfLineTable::Read({tables.line, tables.lineStr, {}}, kBase, kSize);
}

TEST(ReportTables, LineTableGivesTheSameRowAtEveryAddress) {
    struct Case {
        const char* what;
        Bytes line;
        Bytes lineStr;
    };
    std::vector<Case> cases;
    {
        // Rows that add nothing, line 0, long jumps of address and line both ways, a file that
        // the unit does not list, and a sequence of discarded code at 0.
        Case c{"one sequence", {}, {}};
        LineUnit unit(5);
        unit.Dirs({"/src", "include", "/abs"})
            .Files(
                {{0, "a.cpp"}, {0, "a.cpp"}, {1, "g.h"}, {2, "z.h"}, {0, "/top.h"}, {0, "/src/"}});
        unit.SetAddress(kBase + 0x1000)
            .AdvanceLine(9)
            .Copy()
            .Special(3, 0) // the same line again
            .SetFile(1)
            .Special(2, 0)  // the same path under another number
            .Special(4, -9) // line 0
            .Special(1, 5)
            .AdvancePc(0x3000)
            .AdvanceLine(4000)
            .Copy()
            .SetFile(2)
            .AdvanceLine(-3990)
            .Special(1, 0)
            .SetFile(3)
            .ConstAddPc()
            .Special(0, 1)
            .SetFile(9) // no such file
            .Special(7, 1)
            .SetFile(4) // in the root folder
            .Special(1, 1)
            .SetFile(5) // a name that is only a folder
            .Special(1, 1)
            .AdvancePc(0x10)
            .EndSequence()
            .SetAddress(0)
            .Copy()
            .AdvancePc(0x100)
            .EndSequence();
        c.line = unit.Build(&c.lineStr);
        cases.push_back(std::move(c));
    }
    {
        // Two units (DWARF 4 and 5) with a path in common; sequences out of order, one that
        // starts where another ends, one after a gap.
        Case c{"several sequences", {}, {}};
        LineUnit four(4);
        four.Dirs({"inc"}).Files({{1, "b.h"}, {0, "b.c"}});
        four.SetAddress(kBase + 0x2000)
            .SetFile(2)
            .Special(0, 2)
            .Special(0x10, 1)
            .AdvancePc(0x20)
            .EndSequence()
            .SetAddress(kBase + 0x1f00)
            .Special(0, 0)
            .AdvancePc(0x100)
            .EndSequence();
        c.line = four.Build();
        LineUnit five(5);
        five.Dirs({""}).Files({{0, "inc/b.h"}, {0, "inc/b.h"}});
        five.SetAddress(kBase + 0x2030).Special(0, 3).AdvancePc(8).EndSequence();
        const Bytes more = five.Build();
        c.line.insert(c.line.end(), more.begin(), more.end());
        cases.push_back(std::move(c));
    }
    {
        // Lines far apart at every row: each row's line needs an advance_line of its own.
        Case c{"lines far apart", {}, {}};
        LineUnit unit(5);
        unit.Dirs({"/src"}).Files({{0, "a.c"}});
        unit.SetAddress(kBase + 0x1000);
        for (int i = 0; i < 8; ++i) {
            unit.AdvanceLine(i % 2 == 0 ? 500 : -300).Special(1, 0);
        }
        unit.AdvancePc(4).EndSequence();
        c.line = unit.Build();
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const core::DwarfLineTable original =
            core::DwarfLineTable::Read({c.line, c.lineStr, {}}, kBase, kSize);
        ASSERT_GT(original.RowCount(), 3u);
        const core::ReportTables tables = core::DeriveReportTables(original, {}, kBase);
        const core::DwarfLineTable compact = ReadCompact(tables);
        EXPECT_LE(compact.RowCount(), original.RowCount());
        for (std::uint32_t rva = 0; rva < 0x5000; ++rva) {
            ASSERT_EQ(RowText(compact, rva), RowText(original, rva)) << std::hex << rva;
        }
    }
}

// The index and the compact line table together give, for every address, the chain that the
// DWARF gives (names as stored), and each inlined function's declaration.
TEST(ReportTables, IndexGivesTheChainOfEveryAddress) {
    const Fixture fixture;
    const core::DwarfLineTable lines =
        core::DwarfLineTable::Read({fixture.line, {}, {}}, kBase, kSize);
    const core::InlineTable dwarf =
        core::InlineTable::Read(fixture.Sections(), kBase, kSize, lines);
    const core::ReportTables tables = core::DeriveReportTables(lines, dwarf, kBase);
    const core::DwarfLineTable compact = ReadCompact(tables);
    const core::InlineIndex index = core::InlineIndex::Read(tables.inlined);
    ASSERT_FALSE(index.Empty());

    std::vector<core::InlineFrame> expected;
    std::size_t inlined = 0;
    for (std::uint32_t rva = 0; rva < 0x1500; ++rva) {
        SCOPED_TRACE(rva);
        dwarf.Describe(rva, lines, expected, false);
        std::vector<core::InlineFrame> chain;
        std::string unit = RowText(compact, rva);
        for (std::uint32_t call = index.CallAt(rva); call != core::kNoInlineEntry;) {
            const core::InlineCall& site = index.Call(call);
            chain.push_back({index.Name(site.name).name, unit, {}, true});
            unit = compact.File(site.callFile).Path() + ":" + std::to_string(site.callLine);
            call = site.outer;
        }
        if (expected.size() <= 1) {
            EXPECT_TRUE(chain.empty());
            continue;
        }
        ++inlined;
        ASSERT_EQ(chain.size() + 1, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::string place =
                expected[i].unit + ":" + std::to_string(expected[i].line.value_or(0));
            if (i + 1 < expected.size()) {
                EXPECT_EQ(chain[i].function, expected[i].function);
                EXPECT_EQ(chain[i].unit, place);
            } else {
                EXPECT_EQ(unit, place); // the outermost call's site
            }
        }
    }
    EXPECT_GT(inlined, 0x30u);

    bool declared = false;
    for (const core::InlineName& name : index.Data().names) {
        if (name.name == "app::Inner") {
            EXPECT_EQ(compact.File(name.declFile).Path(), "/src/inner.h");
            EXPECT_EQ(name.declLine, 18u);
            declared = true;
        } else {
            EXPECT_EQ(name.declLine, 0u) << name.name;
        }
    }
    EXPECT_TRUE(declared);
    EXPECT_TRUE(std::is_sorted(index.Data().names.begin(), index.Data().names.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

} // namespace
