#include "core/report/report_reader.h"

#include "core/report/bug_report_format.h"
#include "core/report/bug_report_text.h"
#include "tests/core/written_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::ReportSpan;

// A report as the save leaves it: header lines, the failing thread, more sections.
std::string Report(std::string_view date, std::string_view crc, std::string_view extra = "") {
    return core::HeaderLine("date/time", date) + core::HeaderLine("executable", "probe.exe") +
           core::HeaderLine("callstack crc", crc) + std::string(extra) +
           core::HeaderLine("exception class", "access violation") +
           "main thread ($1a4):\r\n"
           "  00401D7E +6E       probe.exe       main.cpp          102 +2    ReadNull()\r\n"
           "  7B6293E0 +10       kernel32.dll                                "
           "BaseThreadInitThunk\r\n"
           "modules:\r\n"
           "00400000  probe.exe                 -                 C:\\probe";
}

// The starts the save finds, walking back from the end with PreviousReportStart.
std::vector<std::size_t> StartsFromTheEnd(std::string_view content) {
    std::vector<std::size_t> starts;
    std::size_t next = content.size();
    while (const auto start = core::PreviousReportStart(content, next)) {
        starts.insert(starts.begin(), *start);
        next = *start;
    }
    return starts;
}

TEST(ReportReader, FindsTheReportsTheSaveFindsWithTheirEnds) {
    const std::string a = Report("2026-01-01 10:00:00.000", "$1-$2");
    const std::string b = Report("2026-01-02 10:00:00.000", "$3-$4");
    const std::string t = "\r\n\r\n";
    struct Case {
        const char* name;
        std::string content;
        std::vector<ReportSpan> expected;
    } cases[] = {
        {"empty", "", {}},
        {"foreign text only", "hello\r\nworld\r\n", {}},
        {"two reports",
         a + t + b + t,
         {{0, a.size() + 4, true}, {a.size() + 4, a.size() + b.size() + 8, true}}},
        {"foreign text around and between",
         "junk\r\n" + a + t + "note\r\n" + b + t + "tail",
         {{6, 6 + a.size() + 4, true},
          {6 + a.size() + 4 + 6, 6 + a.size() + 4 + 6 + b.size() + 4, true}}},
        // A line break lost: the report runs to the next start, unterminated.
        {"unterminated before another",
         a + "\r\n" + b + t,
         {{0, a.size() + 2, false}, {a.size() + 2, a.size() + b.size() + 6, true}}},
        {"cut short",
         a + t + b.substr(0, 40),
         {{0, a.size() + 4, true}, {a.size() + 4, a.size() + 44, false}}},
        // "date/time" after a lone LF starts nothing; it stays inside the report before it.
        {"start after LF only", a + "\ndate/time : x" + t, {{0, a.size() + 18, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ReportSpan> spans = core::FindReports(c.content);
        ASSERT_EQ(spans.size(), c.expected.size());
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].start, c.expected[i].start) << i;
            EXPECT_EQ(spans[i].end, c.expected[i].end) << i;
            EXPECT_EQ(spans[i].terminated, c.expected[i].terminated) << i;
            starts.push_back(spans[i].start);
        }
        EXPECT_EQ(starts, StartsFromTheEnd(c.content));
    }
}

TEST(ReportReader, ReadsTheHeaderAsFindHeaderFieldDoes) {
    const std::string report =
        Report("2026-01-01 10:00:00.000", "$971e7251-$c5122cd6",
               core::HeaderLine("count", " 16 ") + core::HeaderLine("executable", "second.exe") +
                   core::HeaderLine("exec. date/time", "2026-01-01 09:59") +
                   core::HeaderLine("exception message", "Access violation at 00401D7E."));
    const core::ParsedReport parsed = core::ParseReport(report);
    const struct {
        std::string_view label;
        std::string_view value;
    } fields[] = {{"date/time", parsed.dateTime},
                  {"executable", parsed.executable},
                  {"exec. date/time", parsed.execDateTime},
                  {"callstack crc", parsed.callstackCrc},
                  {"exception class", parsed.exceptionClass},
                  {"exception message", parsed.exceptionMessage}};
    for (const auto& field : fields) {
        SCOPED_TRACE(std::string(field.label));
        const auto expected = core::FindHeaderField(report, field.label);
        ASSERT_TRUE(expected);
        EXPECT_EQ(field.value, expected->value);
    }
    EXPECT_EQ(parsed.executable, "probe.exe"); // the first line of a label counts
    EXPECT_EQ(parsed.count, 16u);
    EXPECT_TRUE(parsed.version.empty());
    EXPECT_EQ(parsed.failingThread, "main thread ($1a4)");
    ASSERT_EQ(parsed.frames.size(), 2u);
    EXPECT_EQ(parsed.frames[0].function, "ReadNull()");
    EXPECT_EQ(parsed.frames[1].module, "kernel32.dll");
    EXPECT_EQ(core::ModuleBase(report, "PROBE.EXE"), 0x400000u);
}

TEST(ReportReader, AHeaderLikeLineAfterTheHeaderAndABadCountAreNotRead) {
    const std::string report = core::HeaderLine("date/time", "2026-01-01") +
                               core::HeaderLine("count", "many") + "thread $1:\r\n" +
                               core::HeaderLine("exception class", "forged");
    const core::ParsedReport parsed = core::ParseReport(report);
    EXPECT_EQ(parsed.count, 1u);
    EXPECT_TRUE(parsed.exceptionClass.empty());
    EXPECT_EQ(parsed.failingThread, "thread $1");
    EXPECT_TRUE(parsed.frames.empty());
}

std::string Entry(const core::CallStackEntry& entry, const core::CallStackLayout& layout) {
    std::vector<char> buffer(512);
    core::TextWriter out(buffer);
    core::AppendCallStackEntry(out, entry, layout);
    std::string line(out.View());
    return line.substr(0, line.size() - 2); // without its CR LF
}

// What the reporter writes reads back as it was written, whatever the entry shows.
TEST(ReportReader, CallStackEntriesReadBackAsTheReporterWroteThem) {
    struct Case {
        const char* name;
        core::CallStackEntry entry;
        core::CallStackLayout layout;
        std::string_view executable;
    } cases[] = {
        {"everything",
         {0x401d7e, 0x1d7e, u"probe.exe", "(anonymous namespace)::ReadNull()", true, 0x6e,
          "C:/src/main.cpp", 102, true, 2},
         {},
         ""},
        {"no distance",
         {0x401d7e, 0x1d7e, u"probe.exe", "Run(int, char**)", true, 0x6e, "main.cpp", 7, false, 0},
         {},
         ""},
        {"negative distance, six-digit line",
         {0x401d7e, 0x1d7e, u"probe.exe", "f", true, 0x6e, "u.cpp", 123456, true, -3},
         {},
         ""},
        {"module offset only",
         {0x7b012345, 0x12345, u"ntdll.dll", "", false, 0, "", 0, false, 0},
         {},
         ""},
        {"export name",
         {0x7b6293e0, 0x293e0, u"kernel32.dll", "BaseThreadInitThunk", true, 0x10, "", 0, false, 0},
         {},
         ""},
        {"unit without line",
         {0x401000, 0x1000, u"probe.exe", "operator new(unsigned int)", true, 4, "crt.c", 0, false,
          0},
         {},
         ""},
        {"unit longer than its column",
         {0x401000, 0x1000, u"probe.exe", "g()", true, 4, "a_very_long_unit_name.cpp", 12, true, 1},
         {},
         ""},
        {"line, no function",
         {0x401000, 0x1000, u"probe.exe", "", false, 0, "main.cpp", 12, false, 0},
         {},
         ""},
        {"wide module column",
         {0x401000, 0x1000, u"probe.exe", "h()", true, 1, "main.cpp", 5, true, 0},
         {true, true, 40},
         ""},
        {"executable with blanks",
         {0x401000, 0x1000, u"My Probe.exe", "h()", true, 1, "main.cpp", 5, true, 0},
         {},
         "my probe.exe"},
        {"no module", {0x12345678, 0, u"", "", false, 0, "", 0, false, 0}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = Entry(c.entry, c.layout);
        SCOPED_TRACE(line);
        const auto frame = core::ParseCallStackEntry(line, c.executable);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->address, c.entry.address);
        EXPECT_EQ(frame->inModule, !c.entry.module.empty());
        if (c.entry.module.empty()) {
            continue;
        }
        EXPECT_EQ(frame->moduleOffset, !c.entry.hasFunctionOffset);
        EXPECT_EQ(frame->offset,
                  c.entry.hasFunctionOffset ? c.entry.functionOffset : c.entry.moduleOffset);
        EXPECT_EQ(std::u16string(frame->module.begin(), frame->module.end()), c.entry.module);
        const std::string_view unit = c.entry.unit.substr(c.entry.unit.find_last_of('/') + 1);
        EXPECT_EQ(frame->unit, unit);
        EXPECT_EQ(frame->line, c.entry.line);
        EXPECT_EQ(frame->function, c.entry.function);
    }
    for (const std::string_view bad : {"", "0040123", "00401234", "00401234 x", "0040123G +1 a.exe",
                                       "00401234 +zz a.exe", "00401234 +1A"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(core::ParseCallStackEntry(bad));
    }
}

TEST(ReportReader, DisassembledCodeGivesEachLinesAddressAndBytes) {
    const std::string report =
        core::HeaderLine("date/time", "x") +
        "disassembling:\r\n"
        "[...]\r\n"
        " 00401d78  ff 15 c0 56 4c 00                            call DWORD PTR ds:0x4c56c0\r\n"
        ">00401d7e  a1 00 00 00 00                               mov eax,ds:0x0\r\n"
        "crash reporter:\r\n"
        " 00401d83  83 ec 14                                     sub esp,0x14";
    const auto code = core::DisassembledCode(report);
    ASSERT_EQ(code.size(), 2u);
    EXPECT_EQ(code[0].address, 0x401d78u);
    EXPECT_EQ(code[0].hexBytes, "ff 15 c0 56 4c 00");
    EXPECT_EQ(code[1].address, 0x401d7eu);
    EXPECT_EQ(code[1].hexBytes, "a1 00 00 00 00");
}

TEST(ReportReader, OtherThreadStacksAreTheSectionsTitledAsThreads) {
    const auto title = [](std::string_view name, std::uint32_t id) {
        return test_text::Written(
                   [&](core::TextWriter& out) { core::AppendThreadTitle(out, name, id); }) +
               ":\r\n";
    };
    const std::string entry =
        "  00404071 +131      probe.exe       main.cpp           69 +2    Wait\r\n";
    const std::string main = entry +
                             "  7B6293E0 +10       kernel32.dll                                "
                             "BaseThreadInitThunk\r\n>> 3 more frames not shown\r\n";
    const std::string report =
        core::HeaderLine("date/time", "2026-01-01 10:00") +
        core::HeaderLine("executable", "probe.exe") + title("probe worker", 0x15c) + entry +
        title("main thread", 0x154) + main + title("date/time 2026", 0x20) + entry +
        title("", 0x3c) + entry + entry + "a plug-in ($1a):\r\n  its text ($2)\r\n" +
        "hardware:\r\n+ Display\r\n  - Wine Adapter\r\n" + title("after the others", 0x99) + entry;
    const core::ParsedReport parsed = core::ParseReport(report);
    ASSERT_EQ(parsed.frames.size(), 1u);
    const auto stacks = core::OtherThreadStacks(report, parsed);
    struct Expected {
        std::string_view title;
        std::string body;
        std::size_t frames;
    };
    const Expected expected[] = {{"main thread ($154)", main, 2},
                                 {"\"date/time 2026\" ($20)", entry, 1},
                                 {"thread $3c", entry + entry, 2}};
    ASSERT_EQ(stacks.size(), std::size(expected));
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(stacks[i].title, expected[i].title);
        EXPECT_EQ(report.substr(stacks[i].start, stacks[i].end - stacks[i].start),
                  expected[i].body);
        ASSERT_EQ(stacks[i].frames.size(), expected[i].frames);
        EXPECT_EQ(stacks[i].frames[0].address, 0x404071u);
        EXPECT_EQ(stacks[i].frames[0].function, "Wait");
    }
    EXPECT_EQ(stacks[0].frames[1].module, "kernel32.dll");
    EXPECT_TRUE(core::OtherThreadStacks(core::HeaderLine("date/time", "x"), {}).empty());
}

} // namespace
