#include "core/report/bug_report_text.h"

#include "core/report/bug_report_format.h"
#include "tests/core/written_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using core::TextWriter;
using test_text::Written;

TEST(HeaderLine, ValuesAreOutsideTextAndCutWithAMarker) {
    const std::string label = "command line       : ";
    const struct {
        const char* what;
        std::size_t capacity;
        std::string value;
        std::string expected; // the whole text written; empty: the line is left out
        bool truncated;
    } rows[] = {
        {"fits", 64, "a b", label + "a b\r\n", false},
        {"fits exactly", 26, "a b", label + "a b\r\n", false},
        {"line breaks become blanks", 64, "a\r\nb", label + "a  b\r\n", false},
        // The marker for a count of two digits takes 24 bytes.
        {"cut to the room with the marker", 21 + 27 + 2, std::string(50, 'x'),
         label + "xxx... (47 more characters)\r\n", false},
        {"one byte too long", 21 + 49 + 2, std::string(50, 'x'),
         label + std::string(25, 'x') + "... (25 more characters)\r\n", false},
        {"the cut falls before a whole character", 21 + 28 + 2,
         "x\xc3\xa9\xe2\x82\xac" + std::string(40, 'y'),
         label + "x\xc3\xa9... (41 more characters)\r\n", false},
        {"no room for the marker leaves the line out", 21 + 23 + 2, std::string(50, 'x'), "", true},
        {"no room for the label leaves it out", 22, "", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<char> buffer(row.capacity);
        TextWriter out(buffer);
        core::AppendHeaderLine(out, "command line", row.value);
        EXPECT_EQ(out.View(), row.expected);
        EXPECT_EQ(out.Truncated(), row.truncated);
    }

    // A 32600-character value is cut to kMaxHeaderValueSize also in a roomy buffer, so that the
    // lines after it keep their room; the count says exactly what is missing.
    const std::string longValue = "\"C:\\p.exe\" read " + std::string(32600, 'x');
    std::vector<char> buffer(16 * 1024);
    TextWriter out(buffer);
    core::AppendHeaderLine(out, "command line", longValue);
    core::AppendHeaderLine(out, "executable", "p.exe");
    const auto field = core::FindHeaderField(out.View(), "command line");
    ASSERT_TRUE(field.has_value());
    EXPECT_LE(field->value.size(), core::kMaxHeaderValueSize);
    EXPECT_GT(field->value.size(), core::kMaxHeaderValueSize - 50);
    const std::size_t marker = field->value.rfind("... (");
    ASSERT_NE(marker, std::string_view::npos);
    EXPECT_EQ(longValue.compare(0, marker, field->value.substr(0, marker)), 0);
    EXPECT_EQ(field->value.substr(marker),
              "... (" + std::to_string(longValue.size() - marker) + " more characters)");
    EXPECT_TRUE(core::FindHeaderField(out.View(), "executable").has_value());
    EXPECT_FALSE(out.Truncated());
}

TEST(HeaderLine, ALineThatDoesNotFitIsLeftOut) {
    std::array<char, 30> buffer{};
    TextWriter out(buffer);
    core::AppendHeaderLine(out, "executable", "a.exe");
    EXPECT_EQ(out.View(), "executable         : a.exe\r\n");
    core::AppendHeaderLine(out, "process id", "1234");
    EXPECT_EQ(out.Size(), 28u);
    EXPECT_TRUE(out.Truncated());
}

TEST(BugReportText, TimesAndSizes) {
    const core::LocalTime time{2026, 3, 4, 5, 6, 7, 89};
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDateTime(w, time); }),
              "2026-03-04 05:06:07.089");
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDateTimeToMinute(w, time); }),
              "2026-03-04 05:06");

    const struct {
        std::uint64_t ms;
        const char* text;
    } durations[] = {{0, "00:00:00"},
                     {3723999, "01:02:03"},
                     {86400000, "1 day 00:00:00"},
                     {3 * 86400000ull + 59999, "3 days 00:00:59"}};
    for (const auto& row : durations) {
        SCOPED_TRACE(row.ms);
        EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDuration(w, row.ms); }), row.text);
    }
    EXPECT_EQ(Written([](TextWriter& w) { core::AppendMegabytes(w, 3 * 1048576ull - 1); }), "2 MB");
}

TEST(BugReportText, ThreadTitles) {
    const struct {
        const char* name;
        const char* expected;
    } rows[] = {
        {"main thread", "main thread ($1a2b)"},
        {"", "thread $1a2b"},
        {"probe worker", "probe worker ($1a2b)"},
        {"x\r\n\r\ndate/time : fake", "x    date/time : fake ($1a2b)"},
        // Names that would make the title line a report's start or a header line.
        {"date/time : fake", "\"date/time : fake\" ($1a2b)"},
        {"count              : 7", "\"count              : 7\" ($1a2b)"},
        {"date/time         : 2026-01-01", "\"date/time         : 2026-01-01\" ($1a2b)"},
        // A colon in the header's column without the blanks around it is harmless.
        {"count              :7", "count              :7 ($1a2b)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string title =
            Written([&](TextWriter& w) { core::AppendThreadTitle(w, row.name, 0x1A2B); });
        EXPECT_EQ(title, row.expected);
        // As the file shows it: it ends a report's header and starts no report.
        const std::string report = core::HeaderLine("date/time", "2026") + title + ":\r\n  x";
        EXPECT_FALSE(core::FindHeaderField(report, "count").has_value());
        EXPECT_EQ(core::PreviousReportStart(report, report.size()), 0u);
    }
}

TEST(BugReportText, LinesForWhatACutListLeftOut) {
    const struct {
        std::size_t count;
        bool frames;
        const char* expected;
    } rows[] = {
        {17, true, ">> 17 more frames not shown\r\n"},
        {1, true, ">> 1 more frame not shown\r\n"},
        {core::kMaxFramesCounted, true, ">> at least 100000 more frames not shown\r\n"},
        {5, false, ">> 5 more threads not listed\r\n"},
        {1, false, ">> 1 more thread not listed\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Written([&](TextWriter& w) {
                      if (row.frames) {
                          core::AppendFramesLeftOutLine(w, row.count);
                      } else {
                          core::AppendThreadsLeftOutLine(w, row.count);
                      }
                  }),
                  row.expected);
    }
}

TEST(BugReportText, RegisterBlockIsThreeLinesAndNoHeaderLine) {
    const core::CpuRegisters registers{1, 2, 3, 4, 5, 6, 0x401000, 0x12ff40, 0xdeadbeef};
    const std::string text =
        Written([&](TextWriter& w) { core::AppendRegisterBlock(w, registers); });
    EXPECT_EQ(text, "eax = 00000001   ebx = 00000002   ecx = 00000003\r\n"
                    "edx = 00000004   esi = 00000005   edi = 00000006\r\n"
                    "eip = 00401000   esp = 0012FF40   ebp = DEADBEEF\r\n");
    EXPECT_FALSE(core::FindHeaderField(text, "eax").has_value());
}

TEST(BugReportText, StackDumpKeepsToTwentyLines) {
    std::vector<std::uint8_t> bytes(400);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    const std::string text =
        Written([&](TextWriter& w) { core::AppendStackDump(w, 0x0012FF00, bytes); }, 8192);
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "0012FF00  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................");
    EXPECT_NE(text.find("0012FF40  40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  "
                        "@ABCDEFGHIJKLMNO\r\n"),
              std::string::npos);

    // A short last row keeps the character column in place.
    const std::uint8_t few[] = {'h', 'i', 0};
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendStackDump(w, 0x10, few); }),
              "00000010  68 69 00" + std::string(13 * 3, ' ') + "  hi.\r\n");
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendStackDump(w, 0x10, {}); }), "");
}

TEST(BugReportText, CallStackEntries) {
    using core::CallStackEntry;
    CallStackEntry full;
    full.address = 0x00401234;
    full.moduleOffset = 0x1234;
    full.module = u"crash_probe.exe";
    full.function = "(anonymous namespace)::ReadNull()";
    full.hasFunctionOffset = true;
    full.functionOffset = 0x1a;
    full.unit = "/work/tests/fixtures/crash_probe/main.cpp";
    full.line = 42;
    full.hasLineDistance = true;
    full.lineDistance = 3;
    CallStackEntry before = full; // a line above the function's first (inlined code)
    before.lineDistance = -2;
    CallStackEntry exported; // a system DLL: the nearest export, no unit or line
    exported.address = 0x7b012345;
    exported.moduleOffset = 0x12345;
    exported.module = u"kernel32.dll";
    exported.function = "BaseThreadInitThunk";
    exported.hasFunctionOffset = true;
    exported.functionOffset = 0x105;
    CallStackEntry bare; // nothing known beyond the module
    bare.address = 0x7b012345;
    bare.moduleOffset = 0x12345;
    bare.module = u"ntdll.dll";
    CallStackEntry lineOnly = bare; // a unit and line but no function (no offset from it)
    lineOnly.module = u"crash_probe.exe";
    lineOnly.unit = "C:\\src\\crt\\crtexe.c";
    lineOnly.line = 7;
    CallStackEntry nowhere;
    nowhere.address = 0x1000;
    nowhere.moduleOffset = 0x1000;
    const struct {
        const char* name;
        CallStackEntry entry;
        core::CallStackLayout layout;
        std::string expected;
    } cases[] = {
        {"everything",
         full,
         {},
         "00401234 +1A       crash_probe.exe main.cpp           42 +3    "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"negative distance",
         before,
         {},
         "00401234 +1A       crash_probe.exe main.cpp           42 -2    "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"module offsets and no distances",
         full,
         {false, false},
         "00401234 +00001234 crash_probe.exe main.cpp           42       "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"export",
         exported,
         {},
         "7B012345 +105      kernel32.dll                                BaseThreadInitThunk\r\n"},
        {"module only", bare, {}, "7B012345 +00012345 ntdll.dll\r\n"},
        {"line without function",
         lineOnly,
         {},
         "7B012345 +00012345 crash_probe.exe crtexe.c            7\r\n"},
        {"no module", nowhere, {}, "00001000 ? (no module)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Written([&](TextWriter& w) { core::AppendCallStackEntry(w, c.entry, c.layout); }),
                  c.expected);
    }
    // Outside text in the names cannot break the line.
    CallStackEntry forged = full;
    forged.module = u"a\r\n.dll";
    forged.function = "f\r\n\r\ndate/time : x";
    forged.unit = "u\n.cpp";
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendCallStackEntry(w, forged, {}); }),
              "00401234 +1A       a  .dll         u .cpp             42 +3    "
              "f    date/time : x\r\n");
    // A full writer keeps whole lines or cuts them, never overruns.
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendCallStackEntry(w, full, {}); }, 20).size(),
              20u);
}

TEST(BugReportText, TheModuleColumnFitsTheLongestNameSoStacksLineUp) {
    EXPECT_EQ(core::ModuleColumnWidth(9), 16u);
    EXPECT_EQ(core::ModuleColumnWidth(15), 16u);
    EXPECT_EQ(core::ModuleColumnWidth(17), 18u);
    EXPECT_EQ(core::ModuleColumnWidth(500), core::kMaxModuleColumn);

    const std::u16string_view modules[] = {u"InsurLauncher.exe", u"ntdll.dll", u"kernel32.dll"};
    core::CallStackLayout layout;
    layout.moduleColumn = core::ModuleColumnWidth(17);
    std::size_t functionColumn = 0;
    for (const std::u16string_view module : modules) {
        SCOPED_TRACE(std::string(module.begin(), module.end()));
        core::CallStackEntry entry;
        entry.address = 0x00401234;
        entry.moduleOffset = 0x1234;
        entry.module = module;
        entry.function = "f()";
        entry.hasFunctionOffset = true;
        entry.functionOffset = 0x10;
        const std::string line =
            Written([&](TextWriter& w) { core::AppendCallStackEntry(w, entry, layout); });
        if (functionColumn == 0) {
            functionColumn = line.find("f()");
        }
        EXPECT_EQ(line.find("f()"), functionColumn) << line;
        EXPECT_EQ(line.substr(19, module.size()), std::string(module.begin(), module.end()));
    }
    // With the default column "InsurLauncher.exe" pushes its function out of line.
    EXPECT_NE(functionColumn, 0u);
}

TEST(StructuredExceptionText, ClassesAndMessages) {
    const struct {
        core::StructuredException exception;
        const char* className;
        const char* message;
    } rows[] = {
        {{0xC0000005u, 0x00401234, u"InsurLauncher.exe", 0, 0, true},
         "access violation",
         "Access violation at address 00401234 in module 'InsurLauncher.exe'. Read of address "
         "00000000."},
        {{0xC0000005u, 0x00401234, u"a.exe", 1, 0x10, true},
         "access violation",
         "Access violation at address 00401234 in module 'a.exe'. Write of address 00000010."},
        {{0xC0000005u, 0x12345678, u"", 8, 0x12345678, true},
         "access violation",
         "Access violation at address 12345678. Execution of address 12345678."},
        {{0xC0000094u, 0x00401000, u"a.exe"},
         "integer divide by zero",
         "Integer divide by zero at address 00401000 in module 'a.exe'."},
        {{0xC00000FDu, 0x00401000, u"a.exe"},
         "stack overflow",
         "Stack overflow at address 00401000 in module 'a.exe'."},
        {{0xE0001234u, 0x7C800000, u"kernel32.dll"},
         "system exception",
         "Exception E0001234 at address 7C800000 in module 'kernel32.dll'."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(core::StructuredExceptionClass(row.exception.code), row.className);
        EXPECT_EQ(Written([&](TextWriter& w) {
                      core::AppendStructuredExceptionMessage(w, row.exception);
                  }),
                  row.message);
    }
}

TEST(RunTimeFailureText, NamesWhereTheProgramRaisedIt) {
    const struct {
        const char* message;
        std::u16string_view module;
        const char* expected;
    } rows[] = {
        {"probe failure", u"crash_probe.exe",
         "probe failure (at address 00401234 in module 'crash_probe.exe')"},
        {"The program called abort.", u"a.exe",
         "The program called abort. (at address 00401234 in module 'a.exe')"},
        {"", u"a.exe", "At address 00401234 in module 'a.exe'."},
        {"x", u"", "x (at address 00401234)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Written([&](TextWriter& w) {
                      core::AppendRunTimeFailureMessage(w, row.message, 0x00401234, row.module);
                  }),
                  row.expected);
    }
}

TEST(AdministratorsGroup, EnabledOrDenyOnlyCounts) {
    const std::vector<std::uint8_t> admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const std::vector<std::uint8_t> users = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
    std::vector<std::uint8_t> longer = admins; // S-1-5-32-544-1: another SID
    longer[1] = 3;
    longer.insert(longer.end(), {1, 0, 0, 0});
    std::vector<std::uint8_t> otherAuthority = admins; // S-1-16-32-544
    otherAuthority[7] = 16;
    constexpr std::uint32_t kMandatory = 0x1, kDefault = 0x2, kOwner = 0x8;
    const struct {
        const char* what;
        std::vector<core::TokenGroup> groups;
        bool admin;
    } rows[] = {
        {"no groups", {}, false},
        {"enabled (an elevated member)",
         {{users, kMandatory | kDefault | core::kGroupEnabled},
          {admins, kMandatory | kDefault | core::kGroupEnabled | kOwner}},
         true},
        {"for deny only (a member not elevated)",
         {{users, core::kGroupEnabled}, {admins, core::kGroupUseForDenyOnly}},
         true},
        {"present but neither", {{admins, kMandatory | kDefault}}, false},
        {"only other groups enabled",
         {{users, core::kGroupEnabled},
          {longer, core::kGroupEnabled},
          {otherAuthority, core::kGroupEnabled}},
         false},
        {"a SID cut short", {{std::span(admins).first(12), core::kGroupEnabled}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(core::HoldsAdministratorsGroup(row.groups), row.admin);
    }
}

} // namespace
