#include "core/dwarf/dwarf_lines.h"

#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using test_pe::Bytes;
using test_pe::LineUnit;

constexpr std::uint32_t kBase = 0x400000;
constexpr std::uint32_t kSize = 0x10000;

core::DwarfLineTable Read(const Bytes& line, const Bytes& lineStr = {}) {
    return core::DwarfLineTable::Read({line, lineStr, {}}, kBase, kSize);
}

struct Row {
    std::uint32_t rva;
    std::optional<std::pair<std::string, std::uint32_t>> expected; // path and line
};

void ExpectRows(const core::DwarfLineTable& table, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rva);
        const auto found = table.Find(row.rva);
        if (!row.expected) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(table.File(found->file).Path(), row.expected->first);
        EXPECT_EQ(found->line, row.expected->second);
    }
}

// DWARF 5 as GCC 12 writes it: folder 0 is the compilation folder, file 0 the main file, and the
// file register starts at 1.
LineUnit Version5() {
    LineUnit unit(5);
    unit.Dirs({"/work/main", "crash", "/usr/include"})
        .Files({{0, "main.cpp"}, {0, "main.cpp"}, {1, "guard.h"}, {2, "winnt.h"}, {2, "/abs/x.h"}});
    unit.SetAddress(kBase + 0x1000)
        .AdvanceLine(9) // line 10
        .Copy()
        .Special(0, 2) // a second row at the same address: line 12 is the one in force
        .Special(4, 1) // 0x1004: 13
        .SetFile(2)
        .Special(3, -5) // 0x1007: guard.h 8
        .SetFile(3)
        .ConstAddPc()  // (255 - 13) / 14 = 17 operations
        .Special(0, 0) // 0x1018: winnt.h 8
        .SetFile(4)
        .FixedAdvancePc(0x100)
        .Copy() // 0x1118: /abs/x.h 8
        .SetFile(0)
        .AdvancePc(8)
        .EndSequence(); // ends at 0x1120
    unit.SetAddress(kBase + 0x2000).AdvanceLine(49).Copy().AdvancePc(0x10).EndSequence();
    return unit;
}

TEST(DwarfLineTable, ReadsVersion5) {
    for (const bool strings : {false, true}) {
        SCOPED_TRACE(strings ? "paths in .debug_line_str" : "inline paths");
        Bytes lineStr;
        const Bytes line = Version5().Build(strings ? &lineStr : nullptr);
        const core::DwarfLineTable table = Read(line, lineStr);
        ExpectRows(table, {
                              {0x0fff, std::nullopt},
                              {0x1000, {{"/work/main/main.cpp", 12}}},
                              {0x1003, {{"/work/main/main.cpp", 12}}},
                              {0x1004, {{"/work/main/main.cpp", 13}}},
                              {0x1007, {{"/work/main/crash/guard.h", 8}}},
                              {0x1017, {{"/work/main/crash/guard.h", 8}}},
                              {0x1018, {{"/usr/include/winnt.h", 8}}},
                              {0x1118, {{"/abs/x.h", 8}}},
                              {0x111f, {{"/abs/x.h", 8}}},
                              {0x1120, std::nullopt},
                              {0x1fff, std::nullopt},
                              {0x2000, {{"/work/main/main.cpp", 50}}},
                              {0x200f, {{"/work/main/main.cpp", 50}}},
                              {0x2010, std::nullopt},
                          });
    }
}

TEST(DwarfLineTable, ReadsVersions2To4) {
    for (const int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        LineUnit unit(version, 2); // every operation advances two bytes
        // Files count from 1; folder 0 is the compilation folder, which the table lacks.
        unit.Dirs({"src", "/usr/include"}).Files({{0, "a.c"}, {1, "b.c"}, {2, "c.h"}});
        unit.SetAddress(kBase + 0x1000)
            .Copy() // a.c 1
            .SetFile(2)
            .Special(2, 3) // 0x1004: src/b.c 4
            .SetFile(3)
            .AdvancePc(4)
            .Special(0, 1)           // 0x100c: /usr/include/c.h 5
            .DefineFile("defined.c") // file 4
            .SetFile(4)
            .Special(1, 1) // 0x100e: defined.c 6
            .SetFile(0)
            .Special(1, 1) // 0x1010: file 0 is no file before version 5
            .AdvancePc(1)
            .EndSequence();
        const Bytes line = unit.Build(); // the table keeps views into it
        const core::DwarfLineTable table = Read(line);
        ExpectRows(table, {
                              {0x1000, {{"a.c", 1}}},
                              {0x1004, {{"src/b.c", 4}}},
                              {0x100c, {{"/usr/include/c.h", 5}}},
                              {0x100e, {{"defined.c", 6}}},
                              {0x1010, {{"", 7}}},
                              {0x1012, std::nullopt},
                          });
    }
}

TEST(DwarfLineTable, KeepsSequencesInsideTheImageOnly) {
    LineUnit unit(5);
    unit.Dirs({"/d"}).Files({{0, "m.c"}, {0, "m.c"}});
    // Code the linker discarded is left at address 0.
    unit.SetAddress(0).AdvanceLine(99).Copy().AdvancePc(0x20).EndSequence();
    // Beyond the image's end.
    unit.SetAddress(kBase + kSize - 4).Copy().AdvancePc(8).EndSequence();
    // Rows out of order within a sequence are sorted.
    unit.SetAddress(kBase + 0x3010).AdvanceLine(2).Copy();  // line 3
    unit.SetAddress(kBase + 0x3000).AdvanceLine(-2).Copy(); // line 1
    unit.SetAddress(kBase + 0x3020).EndSequence();
    // A sequence that overlaps an earlier one loses.
    unit.SetAddress(kBase + 0x3008).AdvanceLine(500).Copy().AdvancePc(0x20).EndSequence();
    const Bytes line = unit.Build();
    const core::DwarfLineTable table = Read(line);
    ExpectRows(table, {
                          {0x0000, std::nullopt},
                          {0x0010, std::nullopt},
                          {kSize - 4, std::nullopt},
                          {0x3000, {{"/d/m.c", 1}}},
                          {0x300f, {{"/d/m.c", 1}}},
                          {0x3010, {{"/d/m.c", 3}}},
                          {0x3020, std::nullopt},
                          {0x3027, std::nullopt},
                      });
}

TEST(DwarfLineTable, SkipsUnitsItCannotReadAndReadsTheRest) {
    const Bytes good = LineUnit(5)
                           .Dirs({"/d"})
                           .Files({{0, "ok.c"}, {0, "ok.c"}})
                           .SetAddress(kBase + 0x5000)
                           .Copy()
                           .AdvancePc(4)
                           .EndSequence()
                           .Build();
    Bytes version9 = Version5().Build();
    test_pe::PutAt(version9, 4, 9, 2);
    Bytes noLineRange = Version5().Build();
    noLineRange[4 + 2 + 2 + 4 + 4] = 0; // after version, sizes, header length and 4 fields
    Bytes unknownForm = Version5().Build();
    unknownForm[4 + 2 + 2 + 4 + 6 + 12 + 2] = 0x7f; // the folder entries' form
    Bytes hugeFolderCount = Version5().Build();
    hugeFolderCount[4 + 2 + 2 + 4 + 6 + 12 + 3] = 0xff; // thousands of folders, not there
    const Bytes dwarf64 = Version5().Build(nullptr, true);

    struct Case {
        const char* name;
        Bytes first;
        bool firstReadable;
    };
    const Case cases[] = {
        {"unknown version", version9, false},
        {"line range 0", noLineRange, false},
        {"unknown form", unknownForm, false},
        {"folder count beyond the header", hugeFolderCount, false},
        {"64-bit DWARF", dwarf64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes line = test_pe::Concat({c.first, good});
        const core::DwarfLineTable table = Read(line);
        EXPECT_EQ(table.Find(0x1004).has_value(), c.firstReadable);
        ExpectRows(table, {{0x5000, {{"/d/ok.c", 1}}}});
    }
}

TEST(DwarfLineTable, NumbersEachUnitsFilesAsItsVersionNumbersThem) {
    Bytes line = Version5().Build();
    const std::size_t second = line.size();
    LineUnit four(4);
    four.Dirs({"inc"}).Files({{1, "b.h"}, {0, "b.c"}});
    four.SetAddress(kBase + 0x3000).Copy().AdvancePc(4).EndSequence();
    const Bytes fourBytes = four.Build();
    line.insert(line.end(), fourBytes.begin(), fourBytes.end());
    const core::DwarfLineTable table = Read(line);
    struct Case {
        std::uint64_t unit;
        std::uint64_t number;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {0, 0, "/work/main/main.cpp"}, // DWARF 5 counts from 0
        {0, 2, "/work/main/crash/guard.h"},
        {0, 4, "/abs/x.h"},
        {0, 5, std::nullopt},
        {second, 0, std::nullopt}, // DWARF 4 counts from 1
        {second, 1, "inc/b.h"},
        {second, 2, "b.c"},
        {second, 3, std::nullopt},
        {1, 1, std::nullopt}, // no unit starts there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const auto file = table.UnitFile(c.unit, c.number);
        ASSERT_EQ(file.has_value(), c.path.has_value());
        if (file) {
            EXPECT_EQ(table.File(*file).Path(), *c.path);
        }
    }
}

TEST(DwarfLineTable, BadBytesNeverReadOutside) {
    Bytes lineStr;
    const Bytes line = test_pe::Concat(
        {Version5().Build(&lineStr),
         LineUnit(3).Files({{0, "x.c"}}).SetAddress(kBase + 0x100).Copy().EndSequence().Build()});
    auto check = [&](const Bytes& bytes, const Bytes& strings) {
        const core::DwarfLineTable table = Read(bytes, strings);
        for (std::uint32_t rva = 0xff0; rva < 0x1130; ++rva) {
            if (const auto found = table.Find(rva)) {
                (void)table.File(found->file).Path();
            }
        }
    };
    // Every prefix, and every byte changed, in separate buffers so the sanitizers see any read
    // past them.
    for (std::size_t size = 0; size <= line.size(); ++size) {
        check(Bytes(line.begin(), line.begin() + size), lineStr);
    }
    for (std::size_t at = 0; at < line.size(); ++at) {
        for (const std::uint8_t value : std::initializer_list<std::uint8_t>{0x00, 0x80, 0xff}) {
            Bytes bytes = line;
            bytes[at] = value;
            check(bytes, Bytes(lineStr.begin(), lineStr.begin() + lineStr.size() / 2));
        }
    }
    // A unit that claims more than the section holds is read as far as it goes.
    Bytes longer = Version5().Build();
    test_pe::PutAt(longer, 0, 0x7ffffff0, 4);
    ExpectRows(Read(longer), {{0x1000, {{"/work/main/main.cpp", 12}}}});
}

} // namespace
