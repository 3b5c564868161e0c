#include "core/report/plugin_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::SectionWriter;
using core::TextWriter;

template <typename F> std::string Line(F&& write) {
    std::vector<char> buffer(512);
    TextWriter line(buffer);
    write(line);
    return std::string(line.View());
}

// Writes `lines` through a SectionWriter into `capacity` bytes that lie inside a larger buffer
// filled with a guard byte, and checks that nothing outside the span was touched.
std::string WriteSection(const std::vector<std::string>& lines, std::size_t capacity,
                         bool* full = nullptr) {
    constexpr char kGuard = '\x5a';
    constexpr std::size_t kMargin = 64;
    std::vector<char> buffer(capacity + 2 * kMargin, kGuard);
    SectionWriter section(std::span<char>(buffer.data() + kMargin, capacity));
    for (const std::string& text : lines) {
        section.BeginLine().Append(text);
        section.EndLine();
    }
    for (std::size_t i = 0; i < kMargin; ++i) {
        EXPECT_EQ(buffer[i], kGuard) << "written before the span at " << i;
        EXPECT_EQ(buffer[kMargin + capacity + i], kGuard) << "written after the span at " << i;
    }
    if (full != nullptr) {
        *full = section.Full();
    }
    return std::string(section.View());
}

TEST(SectionWriter, SeparatesLinesWithCrLfAndDropsEmptyOnes) {
    bool full = true;
    EXPECT_EQ(WriteSection({"one", "", "two", "three"}, 100, &full), "one\r\ntwo\r\nthree");
    EXPECT_FALSE(full);
    EXPECT_EQ(WriteSection({"", ""}, 100), "");
    EXPECT_EQ(WriteSection({}, 100), "");
}

TEST(SectionWriter, CutsAtALineBoundaryForEveryCapacity) {
    const std::vector<std::string> lines = {"alpha", "b", "gamma \xc3\xa9", "delta delta"};
    std::string whole;
    std::vector<std::string> prefixes = {""};
    for (const std::string& line : lines) {
        whole += (whole.empty() ? "" : "\r\n") + line;
        prefixes.push_back(whole);
    }
    for (std::size_t capacity = 0; capacity <= whole.size() + 2; ++capacity) {
        SCOPED_TRACE(capacity);
        // The longest run of whole lines that fits.
        std::string expected;
        for (const std::string& prefix : prefixes) {
            if (prefix.size() <= capacity) {
                expected = prefix;
            }
        }
        bool full = false;
        EXPECT_EQ(WriteSection(lines, capacity, &full), expected);
        EXPECT_EQ(full, capacity < whole.size());
    }
}

TEST(SectionWriter, DropsEveryLineAfterOneThatDidNotFit) {
    bool full = false;
    // "a very long line" does not fit after "first"; "x" would, but the section is cut there.
    EXPECT_EQ(WriteSection({"first", "a very long line", "x"}, 12, &full), "first");
    EXPECT_TRUE(full);
}

TEST(SectionWriter, AnUnfinishedLineIsDropped) {
    std::vector<char> buffer(64);
    SectionWriter section(buffer);
    section.BeginLine().Append("kept");
    section.EndLine();
    section.BeginLine().Append("abandoned");
    section.BeginLine().Append("next");
    section.EndLine();
    EXPECT_EQ(section.View(), "kept\r\nnext");
}

TEST(PluginSectionText, EveryLineTakesSystemTextByTheOutsideTextRule) {
    // A name that would forge a report boundary if its line breaks stayed.
    const std::u16string forged = u"x\r\n\r\ndate/time : fake";
    const std::u16string path = u"C:\\" + forged + u"\\" + forged + u".dll";
    core::ProcessFacts process;
    process.id = 7;
    process.executable = forged;
    process.path = path;
    const struct {
        const char* what;
        std::string line;
        std::size_t expectedCopies;
    } rows[] = {
        // The name is taken after the last slash, which "date/time" holds.
        {"module", Line([&](TextWriter& l) { core::AppendModuleLine(l, 0x400000, path, {}); }), 1},
        {"process", Line([&](TextWriter& l) { core::AppendProcessLine(l, process); }), 3},
        {"device class", Line([&](TextWriter& l) { core::AppendDeviceClassLine(l, forged); }), 1},
        {"device", Line([&](TextWriter& l) {
             core::AppendDeviceLine(l, forged, {u"Wine", forged, u""});
         }),
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.line.find_first_of("\r\n"), std::string::npos) << row.line;
        std::size_t copies = 0;
        for (std::size_t at = row.line.find("x    date/time : fake"); at != std::string::npos;
             at = row.line.find("x    date/time : fake", at + 1)) {
            ++copies;
        }
        EXPECT_EQ(copies, row.expectedCopies) << row.line;
    }
}

TEST(PluginSectionText, PaddingCountsCharactersAndLeavesAtLeastOneBlank) {
    EXPECT_EQ(Line([](TextWriter& l) {
                  l.Append("ab");
                  core::AppendPadding(l, 5);
              }),
              "ab   ");
    // Two characters of two bytes each count as two.
    EXPECT_EQ(Line([](TextWriter& l) {
                  l.Append("\xc3\xa9\xc3\xa9");
                  core::AppendPadding(l, 5);
              }),
              "\xc3\xa9\xc3\xa9   ");
    EXPECT_EQ(Line([](TextWriter& l) {
                  l.Append("abcdef");
                  core::AppendPadding(l, 5);
              }),
              "abcdef ");
}

TEST(PluginSectionText, SplitPath) {
    struct Case {
        std::u16string_view path, folder, name;
    };
    const Case cases[] = {
        {u"C:\\windows\\system32\\kernel32.dll", u"C:\\windows\\system32", u"kernel32.dll"},
        {u"Z:/tmp/a.exe", u"Z:/tmp", u"a.exe"},
        {u"\\\\?\\C:\\x\\b.dll", u"\\\\?\\C:\\x", u"b.dll"},
        {u"plain.dll", u"", u"plain.dll"},
        {u"C:\\folder\\", u"C:\\folder", u""},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        const core::PathParts parts = core::SplitPath(c.path);
        EXPECT_EQ(parts.folder, c.folder);
        EXPECT_EQ(parts.name, c.name);
    }
}

TEST(PluginSectionText, ModuleLines) {
    const core::FileVersion version{(6u << 16) | 1u, (7601u << 16) | 65535u};
    EXPECT_EQ(Line([&](TextWriter& l) {
                  core::AppendModuleLine(l, 0x7b810000u, u"C:\\windows\\system32\\kernel32.dll",
                                         version);
              }),
              "7B810000  kernel32.dll              6.1.7601.65535    C:\\windows\\system32");
    EXPECT_EQ(Line([](TextWriter& l) {
                  core::AppendModuleLine(l, 0x400000u, u"Z:\\b\\a.exe", std::nullopt);
              }),
              "00400000  a.exe                     -                 Z:\\b");
    // A name longer than its column still leaves a blank, and the folder keeps its column.
    EXPECT_EQ(Line([](TextWriter& l) {
                  core::AppendModuleLine(l, 0x10000000u, u"a_module_with_a_long_name.dll",
                                         std::nullopt);
              }),
              "10000000  a_module_with_a_long_name.dll -             -");
}

TEST(PluginSectionText, PriorityClassNames) {
    struct Case {
        std::uint32_t value;
        std::string_view name;
    };
    const Case cases[] = {
        {0x40, "idle"}, {0x4000, "below normal"}, {0x20, "normal"}, {0x8000, "above normal"},
        {0x80, "high"}, {0x100, "realtime"},      {0, ""},          {0x21, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(core::PriorityClassName(c.value), c.name);
    }
}

TEST(PluginSectionText, ProcessLines) {
    core::ProcessFacts known;
    known.id = 1234;
    known.executable = u"explorer.exe";
    known.session = 1;
    known.gdiObjects = 57;
    known.userObjects = 0;
    known.priorityClass = core::kAboveNormalPriorityClass;
    known.path = u"C:\\windows\\explorer.exe";
    EXPECT_EQ(Line([&](TextWriter& l) { core::AppendProcessLine(l, known); }),
              "1234    explorer.exe              session 1   gdi 57    user 0     above normal  "
              "C:\\windows\\explorer.exe");

    core::ProcessFacts unknown;
    unknown.id = 4;
    unknown.executable = u"System";
    unknown.session = 0;
    unknown.priorityClass = 0x1234; // a value that names no class
    EXPECT_EQ(Line([&](TextWriter& l) { core::AppendProcessLine(l, unknown); }),
              "4       System                    session 0   gdi -     user -     -             -");
}

TEST(PluginSectionText, DeviceLinesNameANonMicrosoftDriver) {
    struct Case {
        core::DriverFacts driver;
        std::string_view line;
    };
    const Case cases[] = {
        {{u"Wine", u"1.2.3.4", u"6-21-2006"}, "  - Display (driver 1.2.3.4)"},
        {{u"Wine", u"", u"6-21-2006"}, "  - Display (driver 6-21-2006)"},
        {{u"", u"5.0", u""}, "  - Display (driver 5.0)"},
        {{u"Microsoft", u"10.0.1", u"6-21-2006"}, "  - Display"},
        {{u"MICROSOFT", u"10.0.1", u""}, "  - Display"},
        {{u"Microsoft Corporation", u"10.0.1", u""}, "  - Display (driver 10.0.1)"},
        {{u"Wine", u"", u""}, "  - Display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(Line([&](TextWriter& l) { core::AppendDeviceLine(l, u"Display", c.driver); }),
                  c.line);
    }
    EXPECT_EQ(Line([](TextWriter& l) { core::AppendDeviceClassLine(l, u"Display adapters"); }),
              "+ Display adapters");
}

} // namespace
