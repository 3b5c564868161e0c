#include "core/report/bug_report_format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(BugReportFormat, HeaderLinesPadEveryLabelToOneColumn) {
    EXPECT_EQ(core::HeaderLine("count", "2"), "count              : 2\r\n");
    EXPECT_EQ(core::HeaderLine("largest free block", "1.2 MB"), "largest free block : 1.2 MB\r\n");
    EXPECT_EQ(core::HeaderLine("date/time", ""), "date/time          : \r\n");
    // A line break in a value would end the header, or the report, early.
    EXPECT_EQ(core::HeaderLine("command line", "a\r\n\r\nb\rc\nd"),
              "command line       : a    b c d\r\n");
    EXPECT_EQ(core::HeaderLine("", "x"), "");
    EXPECT_EQ(core::HeaderLine("a label of 19 chars", "x"), "");
}

TEST(BugReportFormat, HeaderLineThatDoesNotFitWritesNothing) {
    std::array<char, 25> out;
    out.fill('#');
    EXPECT_EQ(core::FormatHeaderLine("count", "123", out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(25, '#'));
    EXPECT_EQ(core::FormatHeaderLine("count", "12", out), 25u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "count              : 12\r\n");
    EXPECT_EQ(core::HeaderLineSize("count", "12"), 25u);
}

TEST(BugReportFormat, HeaderFieldsComeFromTheHeaderOnly) {
    const std::string report = core::HeaderLine("date/time", "today") +
                               core::HeaderLine("version", "1.0") +
                               core::HeaderLine("version", "2.0") + "exception class    :\r\n" +
                               core::HeaderLine("callstack crc", "$1-$2") +
                               "main thread ($1a40):\r\n" + core::HeaderLine("executable", "x.exe");
    struct Case {
        std::string_view label;
        std::optional<std::string_view> value;
    };
    const std::vector<Case> cases = {
        {"date/time", "today"},       {"version", "1.0"}, // the first line of a label counts
        {"exception class", ""},      {"callstack crc", "$1-$2"},
        {"executable", std::nullopt}, // below the first line of another form
        {"count", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        const auto field = core::FindHeaderField(report, c.label);
        ASSERT_EQ(field.has_value(), c.value.has_value());
        if (field) {
            EXPECT_EQ(field->value, *c.value);
        }
    }
    const auto crc = core::FindHeaderField(report, "callstack crc");
    ASSERT_TRUE(crc.has_value());
    EXPECT_EQ(report.substr(crc->lineEnd, 5), "main ");
}

TEST(BugReportFormat, LinesOfOtherFormsEndTheHeader) {
    const std::vector<std::string> notHeaderLines = {
        "count:2",
        "count              :2",   // no blank after the colon
        "                   : 2",  // no label
        " count             : 2",  // a label starts with no blank
        "main thread ($1a40): 2",  // no blank in front of the colon
        "count               : 2", // colon in the wrong column
        "count",
        "",
    };
    for (const std::string& line : notHeaderLines) {
        SCOPED_TRACE(line);
        const std::string report = line + "\r\n" + core::HeaderLine("executable", "x.exe");
        EXPECT_FALSE(core::FindHeaderField(report, "executable").has_value());
        EXPECT_FALSE(core::FindHeaderField(report, "count").has_value());
    }
    // The value runs to the CR LF; CR or LF alone belong to it.
    const std::string odd = std::string("exception class    : a\rb\nc\0d", 28);
    const auto field = core::FindHeaderField(odd, "exception class");
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->value, std::string_view("a\rb\nc\0d", 7));
    EXPECT_EQ(field->lineEnd, odd.size());
}

TEST(BugReportFormat, ReportStartsAndEnds) {
    const std::string content = "date/time A\r\n\r\nfoo\ndate/time\r\rdate/time\r\ndate/time B\r\n"
                                "date/time C\r\n\r\ndate/tim";
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i <= content.size() + 1; ++i) {
        if (core::IsReportStart(content, i)) {
            starts.push_back(i);
        }
    }
    const std::size_t b = content.find("date/time B");
    const std::size_t c = content.find("date/time C");
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, b, c}));

    EXPECT_EQ(core::PreviousReportStart(content, content.size()), c);
    EXPECT_EQ(core::PreviousReportStart(content, c), b);
    EXPECT_EQ(core::PreviousReportStart(content, b), 0u);
    EXPECT_EQ(core::PreviousReportStart(content, 1), 0u);
    EXPECT_EQ(core::PreviousReportStart(content, 0), std::nullopt);
    EXPECT_EQ(core::PreviousReportStart(content, c + 1), c);

    EXPECT_EQ(core::TerminatedReportEnd(content, 0, b), 15u);
    // B's first blank line is C's, which lies beyond C's start.
    EXPECT_EQ(core::TerminatedReportEnd(content, b, c), std::nullopt);
    EXPECT_EQ(core::TerminatedReportEnd(content, c, content.size()),
              content.size() - std::string_view("date/tim").size());
    EXPECT_EQ(core::TerminatedReportEnd(content, c, c), std::nullopt);
    EXPECT_EQ(core::PreviousReportStart("", 10), std::nullopt);
    EXPECT_EQ(core::PreviousReportStart("\r\ndate/time", 3), 2u);
    EXPECT_EQ(core::PreviousReportStart("\r\ndate/time", 2), std::nullopt);
}

TEST(BugReportFormat, Crc32IsTheStandardOne) {
    const std::string check = "123456789";
    core::Crc32 whole;
    whole.Update({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()});
    EXPECT_EQ(whole.Value(), 0xcbf43926u);
    core::Crc32 pieces;
    pieces.Update({reinterpret_cast<const std::uint8_t*>(check.data()), 4});
    pieces.Update({reinterpret_cast<const std::uint8_t*>(check.data()) + 4, 5});
    EXPECT_EQ(pieces.Value(), whole.Value());
    EXPECT_EQ(core::Crc32().Value(), 0u);
}

TEST(BugReportFormat, CallstackCrcValue) {
    const core::CodeLocation failure{u"InsurLauncher.exe", 0x1234};
    const std::vector<core::CodeLocation> frames = {
        {u"InsurLauncher.exe", 0x1234}, {u"kernel32.dll", 0x5678}, {u"", 0x7ffe0000}};
    // Independently: zlib's crc32 over each location's UTF-16LE lower-case name, two zero bytes
    // and the offset as 4 little-endian bytes.
    EXPECT_EQ(core::CallstackCrcValue(failure, frames).view(), "$021660f0-$9ee76e0e");

    const std::vector<core::CodeLocation> sameFrames = {
        {u"C:\\Apps\\INSURLAUNCHER.EXE", 0x1234},
        {u"c:/windows/system32/KERNEL32.dll", 0x5678},
        {u"", 0x7ffe0000}};
    EXPECT_EQ(core::CallstackCrcValue({u"D:\\x\\insurlauncher.exe", 0x1234}, sameFrames).view(),
              "$021660f0-$9ee76e0e");

    const auto value = [](const core::CodeLocation& at,
                          const std::vector<core::CodeLocation>& stack) {
        return std::string(core::CallstackCrcValue(at, stack).view());
    };
    const std::string base = value(failure, frames);
    std::vector<core::CodeLocation> otherPath = frames;
    otherPath[1].offset = 0x5679;
    std::vector<core::CodeLocation> shorter(frames.begin(), frames.end() - 1);
    std::vector<core::CodeLocation> otherModule = frames;
    otherModule[1].module = u"user32.dll";
    // The location part and the call-stack part change independently of each other.
    EXPECT_EQ(value({u"InsurLauncher.exe", 0x1235}, frames).substr(9), base.substr(9));
    EXPECT_NE(value({u"InsurLauncher.exe", 0x1235}, frames).substr(0, 9), base.substr(0, 9));
    EXPECT_NE(value({u"Other.exe", 0x1234}, frames).substr(0, 9), base.substr(0, 9));
    for (const auto& stack : {otherPath, shorter, otherModule}) {
        EXPECT_EQ(value(failure, stack).substr(0, 9), base.substr(0, 9));
        EXPECT_NE(value(failure, stack).substr(10), base.substr(10));
    }
    EXPECT_EQ(value(failure, {}), "$021660f0-$00000000");
}

} // namespace
