#include "core/report/bug_report_file.h"

#include "core/report/bug_report_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The facts of one failure that a report shows, and the report text built from them in the
// composer's layout. Only the lines the file logic reads vary; the rest is filler.
struct Failure {
    std::optional<std::string> callstackCrc = "$1c2d3e4f-$a0b1c2d3";
    std::optional<std::string> executable = "InsurLauncher.exe";
    std::optional<std::string> execDateTime = "2024-05-06 10:11";
    std::optional<std::string> version;
    std::optional<std::string> exceptionClass = "EAccessViolation";
    std::optional<std::string> count; // the count line of a report that is already in a file
    std::string dateTime = "2024-05-07, 09:10:11:123";
    std::string body = "main thread ($1a4):\r\n00401234 +12 InsurLauncher.exe";
};

void AddLine(std::string& report, std::string_view label, const std::optional<std::string>& value) {
    if (value) {
        report += core::HeaderLine(label, *value);
    }
}

// The report text, without a line break at its end.
std::string Report(const Failure& failure) {
    std::string report = core::HeaderLine(core::kDateTimeLabel, failure.dateTime);
    report += core::HeaderLine("computer name", "BUILD-07");
    AddLine(report, core::kExecutableLabel, failure.executable);
    AddLine(report, core::kExecDateTimeLabel, failure.execDateTime);
    AddLine(report, core::kVersionLabel, failure.version);
    report += core::HeaderLine("compiled with", "GCC 12");
    AddLine(report, core::kCallstackCrcLabel, failure.callstackCrc);
    AddLine(report, core::kCountLabel, failure.count);
    report += core::HeaderLine("exception number", "1");
    AddLine(report, core::kExceptionClassLabel, failure.exceptionClass);
    report += failure.body;
    return report;
}

// The report as the file holds it.
std::string InFile(const Failure& failure) {
    return Report(failure) + "\r\n\r\n";
}

Failure WithCount(Failure failure, std::string count) {
    failure.count = std::move(count);
    return failure;
}

// Another occurrence of the same failure: only the time differs.
Failure Later(Failure failure, std::string dateTime = "2024-05-08, 14:00:00:001") {
    failure.dateTime = std::move(dateTime);
    failure.count.reset();
    return failure;
}

// A terminated report of exactly `size` bytes, blank line included, of a failure of its own.
std::string ReportOfSize(std::size_t size, int tag) {
    Failure failure;
    failure.callstackCrc = "$00000000-$" + std::to_string(100000000 + tag);
    failure.body = "main thread ($1a4):\r\n";
    const std::size_t bare = InFile(failure).size();
    EXPECT_LE(bare, size);
    failure.body += std::string(size - bare, 'x');
    return InFile(failure);
}

// The failure's report padded in its body to exactly `size` bytes in the file.
Failure Padded(Failure failure, std::size_t size) {
    failure.body = std::string(size - InFile(failure).size() + failure.body.size(), 'r');
    return failure;
}

std::string Merge(const std::string& content, const std::string& report,
                  const core::BugReportFileSettings& settings = {}) {
    // Exactly the capacity asked for, so that a write past it is an error the sanitizer sees.
    std::vector<std::uint8_t> buffer(core::MergeCapacity(content.size(), report.size()));
    std::copy(content.begin(), content.end(), buffer.begin());
    const std::optional<std::size_t> size =
        core::MergeBugReport(buffer, content.size(), report, settings);
    EXPECT_TRUE(size.has_value());
    return std::string(buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(size.value_or(0)));
}

std::string Concat(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

const Failure kFailure;
const Failure kOther = [] {
    Failure other;
    other.callstackCrc = "$99999999-$88888888";
    return other;
}();

struct MergeCase {
    const char* name;
    std::string content;
    std::string report;
    std::string expected;
    core::BugReportFileSettings settings = {};
};

void RunCases(const std::vector<MergeCase>& cases) {
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string merged = Merge(c.content, c.report, c.settings);
        EXPECT_EQ(merged.size(), c.expected.size());
        EXPECT_TRUE(merged == c.expected) << "merged:\n" << merged << "\nexpected:\n" << c.expected;
    }
}

TEST(BugReportFile, ExactBytesOfAFirstAndARepeatedReport) {
    const std::string report = "date/time          : 2024-05-07, 09:10:11:123\r\n"
                               "executable         : InsurLauncher.exe\r\n"
                               "callstack crc      : $1c2d3e4f-$a0b1c2d3\r\n"
                               "exception class    : EAccessViolation\r\n"
                               "main thread ($1a4):";
    const std::string first = Merge("", report);
    EXPECT_EQ(first, report + "\r\n\r\n");
    EXPECT_EQ(Merge(first, report), "date/time          : 2024-05-07, 09:10:11:123\r\n"
                                    "executable         : InsurLauncher.exe\r\n"
                                    "callstack crc      : $1c2d3e4f-$a0b1c2d3\r\n"
                                    "count              : 2\r\n"
                                    "exception class    : EAccessViolation\r\n"
                                    "main thread ($1a4):\r\n\r\n");
}

TEST(BugReportFile, RepeatedFailures) {
    Failure rebuilt = Later(kFailure);
    rebuilt.execDateTime = "2024-05-06 10:12";
    Failure rebuiltSameMinute = Later(kFailure);
    rebuiltSameMinute.body = "main thread ($2b8):\r\n00401234 +12 InsurLauncher.exe";
    Failure otherPath = Later(kFailure);
    otherPath.callstackCrc = "$1c2d3e4f-$77777777";
    Failure otherPlaceSamePath = Later(kFailure);
    otherPlaceSamePath.callstackCrc = "$12121212-$a0b1c2d3";
    Failure otherExecutable = Later(kFailure);
    otherExecutable.executable = "Other.exe";
    Failure otherClass = Later(kFailure);
    otherClass.exceptionClass = "EDivByZero";
    Failure noClass = kFailure;
    noClass.exceptionClass.reset();
    Failure noCrc = kFailure;
    noCrc.callstackCrc.reset();
    Failure pending = kFailure;
    pending.callstackCrc = "will be calculated soon";
    Failure pendingElsewhere = Later(pending);
    pendingElsewhere.body = "main thread ($2b8):\r\n00409999 +3 InsurLauncher.exe";
    Failure versioned = kFailure;
    versioned.version = "1.0.0.0";
    Failure versionedRebuilt = Later(versioned);
    versionedRebuilt.execDateTime = "2025-01-01 00:00";
    Failure otherVersion = Later(versioned);
    otherVersion.version = "1.0.0.1";

    const Failure later = Later(kFailure);
    RunCases({
        {"first report into an empty file", "", Report(kFailure), InFile(kFailure)},
        {"second time: the earlier report goes, the new one comes last with count 2",
         InFile(kOther) + InFile(kFailure), Report(later),
         InFile(kOther) + InFile(WithCount(later, "2"))},
        {"third time gives 3", InFile(WithCount(kFailure, "2")), Report(later),
         InFile(WithCount(later, "3"))},
        {"a repeat in the middle", InFile(kOther) + InFile(kFailure) + InFile(kOther),
         Report(later), InFile(kOther) + InFile(kOther) + InFile(WithCount(later, "2"))},
        {"searched from the end: only the last repeat goes and its count counts",
         InFile(WithCount(kFailure, "7")) + InFile(kOther) + InFile(WithCount(kFailure, "4")),
         Report(later),
         InFile(WithCount(kFailure, "7")) + InFile(kOther) + InFile(WithCount(later, "5"))},
        {"rebuilt in another minute: both kept", InFile(kFailure), Report(rebuilt),
         InFile(kFailure) + InFile(rebuilt)},
        {"rebuilt within the same minute: replaced and counted", InFile(kFailure),
         Report(rebuiltSameMinute), InFile(WithCount(rebuiltSameMinute, "2"))},
        {"same place through another call path: both kept", InFile(kFailure), Report(otherPath),
         InFile(kFailure) + InFile(otherPath)},
        {"another place through the same call path: both kept", InFile(kFailure),
         Report(otherPlaceSamePath), InFile(kFailure) + InFile(otherPlaceSamePath)},
        {"another executable: both kept", InFile(kFailure), Report(otherExecutable),
         InFile(kFailure) + InFile(otherExecutable)},
        {"another exception class: both kept", InFile(kFailure), Report(otherClass),
         InFile(kFailure) + InFile(otherClass)},
        {"a line missing from both counts as equal", InFile(noClass), Report(Later(noClass)),
         InFile(WithCount(Later(noClass), "2"))},
        {"a line missing from one only differs", InFile(noClass), Report(later),
         InFile(noClass) + InFile(later)},
        {"without a callstack crc nothing is the same failure", InFile(noCrc), Report(Later(noCrc)),
         InFile(noCrc) + InFile(Later(noCrc))},
        {"two reports with a pending crc are not the same failure", InFile(pending),
         Report(pendingElsewhere), InFile(pending) + InFile(pendingElsewhere)},
        {"a pending crc is no repeat of a known one", InFile(kFailure), Report(Later(pending)),
         InFile(kFailure) + InFile(Later(pending))},
        {"an earlier pending crc is never removed", InFile(pending) + InFile(kOther), Report(later),
         InFile(pending) + InFile(kOther) + InFile(later)},
        {"with a version the exec. date/time is not compared", InFile(versioned),
         Report(versionedRebuilt), InFile(WithCount(versionedRebuilt, "2"))},
        {"another version: both kept", InFile(versioned), Report(otherVersion),
         InFile(versioned) + InFile(otherVersion)},
        {"a version on one side only: both kept", InFile(versioned), Report(later),
         InFile(versioned) + InFile(later)},
        {"the earlier version missing, the new one present: both kept", InFile(kFailure),
         Report(Later(versioned)), InFile(kFailure) + InFile(Later(versioned))},
    });
}

TEST(BugReportFile, ForeignTextStaysWhereItIs) {
    const Failure later = Later(kFailure);
    RunCases({
        {"before, between and after reports",
         "notes\r\n\r\nmore notes\r\n" + InFile(kFailure) + "between\r\n" + InFile(kOther) +
             "after",
         Report(later),
         "notes\r\n\r\nmore notes\r\n" + std::string("between\r\n") + InFile(kOther) + "after" +
             "\r\n" + InFile(WithCount(later, "2"))},
        {"\"date/time\" after LF alone is no report", "notes\n" + InFile(kFailure), Report(later),
         "notes\n" + InFile(kFailure) + InFile(later)},
        {"\"date/time\" after CR alone is no report", "notes\r" + InFile(kFailure), Report(later),
         "notes\r" + InFile(kFailure) + InFile(later)},
        {"\"date/time\" inside a line is no report", "x" + InFile(kFailure), Report(later),
         "x" + InFile(kFailure) + InFile(later)},
        {"a file of foreign text only", "just text", Report(kFailure),
         "just text\r\n" + InFile(kFailure)},
    });
}

TEST(BugReportFile, BadContentKeepsEveryReport) {
    const Failure later = Later(kFailure);
    Failure oddBytes = kFailure;
    oddBytes.body =
        std::string("main thread ($1a4):\r\n\xff\xfe\x80 \0 nul\r lone CR\n lone LF", 48);
    Failure fakeHeader = kFailure;
    fakeHeader.executable.reset();
    fakeHeader.body = "main thread ($1a4):\r\nexecutable         : InsurLauncher.exe";
    Failure fakeHeaderLater = Later(fakeHeader);
    fakeHeaderLater.body = "main thread ($1a4):";
    const std::string unterminated = Report(kFailure);

    RunCases({
        {"a report without its blank line, followed by another, is never removed",
         unterminated + "\r\n" + InFile(kOther), Report(later),
         unterminated + "\r\n" + InFile(kOther) + InFile(later)},
        {"a report without its blank line at the end is kept and the new one starts on a line "
         "of its own",
         InFile(kOther) + unterminated, Report(later),
         InFile(kOther) + unterminated + "\r\n" + InFile(later)},
        {"a report whose blank line lies beyond the next report's start is unterminated",
         unterminated + "\r\n" + InFile(kFailure), Report(later),
         unterminated + "\r\n" + InFile(WithCount(later, "2"))},
        {"a \"date/time\" line with nothing after it", InFile(kOther) + "date/time",
         Report(kFailure), InFile(kOther) + "date/time\r\n" + InFile(kFailure)},
        {"a lone \"date/time\" is the whole content", "date/time", Report(kFailure),
         "date/time\r\n" + InFile(kFailure)},
        {"invalid UTF-8, NUL, CR and LF alone inside a repeated report", InFile(oddBytes),
         Report(later), InFile(WithCount(later, "2"))},
        {"invalid UTF-8 and NUL in foreign text",
         std::string("\xc3\x28\0\xff\r\n", 6) + InFile(kOther), Report(kFailure),
         std::string("\xc3\x28\0\xff\r\n", 6) + InFile(kOther) + InFile(kFailure)},
        {"a section line that looks like a header line is not read as one", InFile(fakeHeader),
         Report(fakeHeaderLater), InFile(WithCount(fakeHeaderLater, "2"))},
    });
}

TEST(BugReportFile, CountValues) {
    const Failure later = Later(kFailure);
    struct Case {
        const char* earlier;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"2", "3"},
        {"9", "10"},
        {"007", "8"},
        {"  41  ", "42"},
        {"0", "1"},
        {"", "2"},
        {"abc", "2"},
        {"12abc", "2"},
        {"4 2", "2"},
        {"-5", "2"},
        {"4294967294", "4294967295"},
        {"4294967295", "4294967295"},
        {"99999999999999999999999999999999", "4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.earlier);
        EXPECT_EQ(Merge(InFile(WithCount(kFailure, c.earlier)), Report(later)),
                  InFile(WithCount(later, c.expected)));
    }
}

TEST(BugReportFile, NewReportForms) {
    const std::string crcLast = core::HeaderLine(core::kDateTimeLabel, "2024-05-07") +
                                "callstack crc      : $1c2d3e4f-$a0b1c2d3";
    RunCases({
        {"the report's own trailing line breaks are left out", "",
         Report(kFailure) + "\r\n\r\n\r\n", InFile(kFailure)},
        {"a repeat whose callstack crc is its last line gets the count line last",
         crcLast + "\r\n\r\n", crcLast, crcLast + "\r\ncount              : 2\r\n\r\n"},
    });
}

TEST(BugReportFile, Settings) {
    const Failure later = Later(kFailure);
    core::BugReportFileSettings noDuplicates;
    noDuplicates.noDupExcepts = false;
    core::BugReportFileSettings replace;
    replace.appendBugReps = false;
    core::BugReportFileSettings otherDefinition;
    otherDefinition.dupExceptDef = 2;
    core::BugReportFileSettings smallLimit;
    smallLimit.bugRepFileSize = 2000;
    core::BugReportFileSettings noLimit;
    noLimit.bugRepFileSize = 0;

    const std::string big = ReportOfSize(1200, 1) + ReportOfSize(1000, 2);
    RunCases({
        {"NoDupExcepts off keeps repeats", InFile(kFailure), Report(later),
         InFile(kFailure) + InFile(later), noDuplicates},
        {"AppendBugReps off replaces the content", InFile(kOther) + InFile(kFailure), Report(later),
         InFile(later), replace},
        {"an unknown DupExceptDef removes nothing", InFile(kFailure), Report(later),
         InFile(kFailure) + InFile(later), otherDefinition},
        {"the limit comes from the settings", big, Report(kFailure),
         ReportOfSize(1000, 2) + InFile(kFailure), smallLimit},
        {"a limit of 0 drops nothing", big, Report(kFailure), big + InFile(kFailure), noLimit},
    });
}

TEST(BugReportFile, SizeLimit) {
    const Failure later = Later(kFailure);

    // 1001 bytes of foreign text, then 99 reports of 1000 bytes: the CR LF in front of report k
    // (from 1) lies at 999 + 1000 (k - 1), so from it 99002 - 1000 (k - 1) bytes remain; the
    // first below 75000 is in front of report 26, and reports 26 to 99 remain (74000 bytes).
    std::vector<std::string> reports;
    for (int k = 1; k <= 99; ++k) {
        reports.push_back(ReportOfSize(1000, k));
    }
    const std::string head(999, 'f');
    const std::string foreignHead = head + "\r\n";
    const std::string overBy1 = foreignHead + Concat(reports);
    ASSERT_EQ(overBy1.size(), 100001u);
    const std::string kept(overBy1.end() - 74000, overBy1.end());
    ASSERT_EQ(kept, Concat(std::vector<std::string>(reports.begin() + 25, reports.end())));
    const std::string exactly = overBy1.substr(1);
    ASSERT_EQ(exactly.size(), 100000u);

    // 100 reports of 1000 bytes and a repeat of 1500 in their middle: once the repeat is gone
    // 100000 bytes remain, and 100002 - 1000 (k - 1) from the CR LF in front of report k: the
    // first below 75000 is in front of report 27.
    std::vector<std::string> hundred;
    for (int k = 1; k <= 100; ++k) {
        hundred.push_back(ReportOfSize(1000, k));
    }
    std::vector<std::string> withRepeat = hundred;
    withRepeat.insert(withRepeat.begin() + 50, InFile(Padded(kFailure, 1500)));
    ASSERT_EQ(Concat(withRepeat).size(), 101500u);

    // Once the repeat is gone the content starts with CR LF "date/time", but the search starts
    // at the second byte: the cut lies in front of the last report.
    const std::string leadingLineBreak =
        "\r\n" + InFile(Padded(kFailure, 60000)) + ReportOfSize(20000, 2) + ReportOfSize(20000, 3);

    std::string foreignLines;
    while (foreignLines.size() < 50000) {
        foreignLines += "foreign line\r\n";
    }

    RunCases({
        {"exactly 100000 bytes: not trimmed", exactly, Report(kFailure),
         exactly + InFile(kFailure)},
        {"100001 bytes: trimmed until less than 75000 remain", overBy1, Report(kFailure),
         kept + InFile(kFailure)},
        {"75000 bytes from the CR LF in front of the last report: nothing dropped",
         ReportOfSize(30000, 1) + ReportOfSize(74998, 2), Report(kFailure),
         ReportOfSize(30000, 1) + ReportOfSize(74998, 2) + InFile(kFailure)},
        {"74999 bytes from the CR LF in front of the last report: only that one stays",
         ReportOfSize(30000, 1) + ReportOfSize(74997, 2), Report(kFailure),
         ReportOfSize(74997, 2) + InFile(kFailure)},
        {"the last report alone is 75000 bytes or more: nothing dropped",
         ReportOfSize(30000, 1) + ReportOfSize(80000, 2), Report(kFailure),
         ReportOfSize(30000, 1) + ReportOfSize(80000, 2) + InFile(kFailure)},
        {"a repeat is removed first, then the size rule trims what was over the limit",
         Concat(withRepeat), Report(later),
         Concat(std::vector<std::string>(hundred.begin() + 26, hundred.end())) +
             InFile(WithCount(later, "2"))},
        {"no cut at a CR LF that is the content's first byte", leadingLineBreak, Report(later),
         ReportOfSize(20000, 3) + InFile(WithCount(later, "2"))},
        {"the cut lies only in front of a report, never between lines of foreign text",
         ReportOfSize(30000, 1) + foreignLines + ReportOfSize(30000, 2), Report(kFailure),
         ReportOfSize(30000, 2) + InFile(kFailure)},
    });
}

TEST(BugReportFile, PlanSaysWhatStaysInPlace) {
    // A save journals everything from the first byte that changes, so that part must be right.
    const Failure later = Later(kFailure);
    const std::string head = InFile(kOther);
    const std::string repeat = InFile(kFailure);
    const std::string tail = InFile(kOther);
    std::string big;
    for (int k = 1; big.size() <= 100000; ++k) {
        big += ReportOfSize(1000, k);
    }
    struct Case {
        const char* name;
        std::string content;
        std::array<core::BugReportMergePlan::Range, 2> kept;
        std::size_t inPlace;
    };
    const std::size_t s = head.size();
    const std::size_t e = s + repeat.size();
    const std::size_t n = e + tail.size();
    const std::size_t cut = big.size() - 74000;
    const std::vector<Case> cases = {
        {"nothing removed",
         head + tail,
         {{{0, s + tail.size()}, {s + tail.size(), s + tail.size()}}},
         s + tail.size()},
        {"a repeat in the middle", head + repeat + tail, {{{0, s}, {e, n}}}, s},
        {"a repeat at the end", head + repeat, {{{0, s}, {e, e}}}, s},
        {"the head dropped", big, {{{cut, big.size()}, {big.size(), big.size()}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(c.content.begin(), c.content.end());
        const core::BugReportMergePlan plan = core::PlanBugReportMerge(bytes, Report(later), {});
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(plan.kept[i].from, c.kept[i].from);
            EXPECT_EQ(plan.kept[i].to, c.kept[i].to);
        }
        EXPECT_EQ(plan.InPlace(), c.inPlace);
    }
}

TEST(BugReportFile, TooSmallABufferChangesNothing) {
    const std::string content = InFile(kFailure);
    const std::string report = Report(Later(kFailure));
    std::vector<std::uint8_t> buffer(core::MergeCapacity(content.size(), report.size()) - 1);
    std::copy(content.begin(), content.end(), buffer.begin());
    const std::vector<std::uint8_t> before = buffer;
    EXPECT_FALSE(core::MergeBugReport(buffer, content.size(), report, {}).has_value());
    EXPECT_EQ(buffer, before);
    EXPECT_FALSE(core::MergeBugReport(buffer, buffer.size() + 1, report, {}).has_value());
}

// Files made of reports, foreign text and bad content, built together with a model of which
// reports the rules keep; the merge must give exactly the model's content.
class GeneratedFile {
public:
    explicit GeneratedFile(std::mt19937& random) : random_(random) {}

    struct Item {
        std::string bytes;
        bool isReport = false;
        bool terminated = false;
        Failure failure;
        std::uint32_t nextCount = 2; // the count a repeat of this report gets
    };

    std::vector<Item> Build(std::size_t targetSize, std::size_t maxReportSize) {
        std::vector<Item> items;
        std::size_t size = 0;
        while (size < targetSize) {
            Item item;
            const int kind = Pick(10);
            // Foreign text only where no unterminated report could take it for its own.
            const bool foreignFits = items.empty() || items.back().terminated;
            if (kind < 6 || (kind < 8 && !foreignFits)) {
                item = TerminatedReport(maxReportSize);
            } else if (kind < 8) {
                item.bytes = Lines(1 + Pick(4), true) + "\r\n";
            } else {
                item = TerminatedReport(maxReportSize);
                item.terminated = false;
                item.bytes.resize(item.bytes.size() - 2); // the report ends with its own CR LF
            }
            size += item.bytes.size();
            items.push_back(std::move(item));
        }
        if (Pick(4) == 0 && (items.empty() || items.back().terminated)) {
            // A report cut short at the end of the file.
            static const char* const kEnds[] = {"", "\r", "\r\n"};
            Item cut = TerminatedReport(maxReportSize);
            cut.terminated = false;
            cut.bytes =
                Pick(3) == 0 ? std::string("date/time") : Report(cut.failure) + kEnds[Pick(3)];
            items.push_back(std::move(cut));
        }
        return items;
    }

    Failure RandomFailure() {
        static const char* const kCrcs[] = {"$11111111-$22222222", "$11111111-$33333333",
                                            "$44444444-$22222222", "will be calculated soon"};
        Failure failure;
        failure.callstackCrc =
            Pick(8) == 0 ? std::nullopt : std::optional<std::string>(kCrcs[Pick(4)]);
        failure.executable = Pick(6) == 0 ? std::nullopt : std::optional<std::string>("A.exe");
        failure.execDateTime = Pick(2) == 0 ? "2024-01-01 10:00" : "2024-01-01 10:01";
        failure.version = Pick(4) == 0 ? std::optional<std::string>("1.0") : std::nullopt;
        failure.exceptionClass = Pick(3) == 0 ? "EDivByZero" : "EAccessViolation";
        failure.dateTime = "2024-02-0" + std::to_string(1 + Pick(9)) + ", 12:00:00:000";
        return failure;
    }

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    Item TerminatedReport(std::size_t maxReportSize) {
        struct CountChoice {
            std::optional<std::string> value;
            std::uint32_t next;
        };
        static const CountChoice kCounts[] = {{std::nullopt, 2}, {std::nullopt, 2},
                                              {"3", 4},          {"41", 42},
                                              {"x7", 2},         {"99999999999999", 4294967295u}};
        Item item;
        item.isReport = true;
        item.terminated = true;
        item.failure = RandomFailure();
        const CountChoice& count = kCounts[Pick(6)];
        item.failure.count = count.value;
        item.nextCount = count.next;
        // A section title, which ends the header, then lines that may look like header lines.
        item.failure.body = "main thread ($1a4):";
        const std::size_t lines =
            1 + Pick(static_cast<int>(std::max<std::size_t>(maxReportSize / 60, 1)));
        item.failure.body += "\r\n" + Lines(lines, false);
        item.bytes = InFile(item.failure);
        return item;
    }

    // Lines without an empty one, none starting with "d" (so none starts a report) and no CR LF
    // inside one; `blank` allows empty lines.
    std::string Lines(std::size_t count, bool blank) {
        static const std::string kFake[] = {"executable         : B.exe",
                                            "callstack crc      : $11111111-$22222222",
                                            "count              : 9", "xdate/time"};
        static const std::string kAlphabet =
            std::string("ab :$0\xff\x80\xc3\t") + std::string(1, '\0') + "\r\n";
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                text += "\r\n";
            }
            if (blank && Pick(5) == 0) {
                continue;
            }
            if (Pick(6) == 0) {
                text += kFake[Pick(4)];
                continue;
            }
            std::string line(1, 'L');
            const int length = Pick(80);
            for (int j = 0; j < length; ++j) {
                char c = kAlphabet[Pick(static_cast<int>(kAlphabet.size()))];
                if (c == '\n' && line.back() == '\r') {
                    c = 'n';
                }
                line += c;
            }
            text += line;
        }
        return text;
    }

    std::mt19937& random_;
};

bool SameLine(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

bool ModelRepeat(const Failure& earlier, const Failure& fresh) {
    return earlier.callstackCrc && fresh.callstackCrc &&
           *fresh.callstackCrc != "will be calculated soon" &&
           earlier.callstackCrc == fresh.callstackCrc &&
           SameLine(earlier.executable, fresh.executable) &&
           SameLine(earlier.exceptionClass, fresh.exceptionClass) &&
           SameLine(earlier.version, fresh.version) &&
           (earlier.version || SameLine(earlier.execDateTime, fresh.execDateTime));
}

TEST(BugReportFile, GeneratedFilesKeepEveryReportTheRulesKeep) {
    std::mt19937 random(20240507);
    GeneratedFile generator(random);
    for (int iteration = 0; iteration < 600; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        static const std::int32_t kLimits[] = {100000, 5000, 1200};
        core::BugReportFileSettings settings;
        settings.bugRepFileSize = kLimits[generator.Pick(3)];
        const std::size_t limit = static_cast<std::size_t>(settings.bugRepFileSize);
        std::vector<GeneratedFile::Item> items = generator.Build(
            static_cast<std::size_t>(generator.Pick(static_cast<int>(limit * 14 / 10))),
            limit / 20 + 100);
        std::string content;
        for (const auto& item : items) {
            content += item.bytes;
        }
        const Failure fresh = generator.RandomFailure();
        const std::string report = Report(fresh) + (generator.Pick(4) == 0 ? "\r\n" : "");

        // The model: the last terminated report of the same failure goes, then the size rule
        // cuts in front of the first report (not at the very start) from whose CR LF less than
        // the limit minus a quarter remains.
        Failure stored = fresh;
        for (std::size_t i = items.size(); i-- > 0;) {
            if (items[i].isReport && items[i].terminated && ModelRepeat(items[i].failure, fresh)) {
                stored.count = std::to_string(items[i].nextCount);
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        std::size_t keptSize = 0;
        for (const auto& item : items) {
            keptSize += item.bytes.size();
        }
        std::size_t firstKept = 0;
        if (content.size() > limit) {
            std::size_t offset = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].isReport && offset >= 3 &&
                    keptSize - (offset - 2) < limit - limit / 4) {
                    firstKept = i;
                    break;
                }
                offset += items[i].bytes.size();
            }
        }
        std::string expected;
        for (std::size_t i = firstKept; i < items.size(); ++i) {
            expected += items[i].bytes;
        }
        if (!expected.empty() && !expected.ends_with("\r\n")) {
            expected += "\r\n";
        }
        expected += InFile(stored);

        const std::string merged = Merge(content, report, settings);
        const auto [mergedAt, expectedAt] =
            std::mismatch(merged.begin(), merged.end(), expected.begin(), expected.end());
        ASSERT_TRUE(mergedAt == merged.end() && expectedAt == expected.end())
            << "first difference at byte " << (mergedAt - merged.begin()) << " of " << merged.size()
            << " (expected " << expected.size() << ")";
    }
}

// The report in the file with `lines` after its first line.
std::string WithLinesAfterTheFirst(const Failure& failure, const std::string& lines) {
    std::string report = InFile(failure);
    return report.insert(report.find("\r\n") + 2, lines);
}

// A repeat of kFailure between two other reports, which the size rule of a 1200-byte limit cuts
// across once the repeat is gone: "\r\n" from the report before it and "date/time" from the one
// after it make the marker in front of which it cuts.
std::string RepeatWhereTheCutFalls() {
    return ReportOfSize(2000, 1) + InFile(Padded(kFailure, 300)) + ReportOfSize(800, 2);
}

// Earlier reports whose header lines and values the plan reads a few bytes at a time, without
// assuming a line or a value fits anywhere, and the cut of the size rule across the gap a
// removed repeat leaves; each with the merge it gives.
std::vector<MergeCase> ReadingAcrossWindowsCases() {
    const Failure later = Later(kFailure);
    Failure longValue = kFailure;
    longValue.executable = std::string(5000, 'e');
    const Failure longCount =
        WithCount(kFailure, std::string(3000, ' ') + "12" + std::string(3000, ' '));
    Failure crcPrefix = kFailure;
    crcPrefix.callstackCrc = *kFailure.callstackCrc + "0";
    std::string manyLines;
    for (int i = 0; i < 60; ++i) {
        manyLines += core::HeaderLine("module", "C:\\windows\\system32\\m" + std::to_string(i));
    }
    core::BugReportFileSettings limit1200;
    limit1200.bugRepFileSize = 1200;
    const std::string lineOf19 = WithLinesAfterTheFirst(kFailure, "count              \r\n");
    const std::string colonAt21 = WithLinesAfterTheFirst(kFailure, "count               : 4\r\n");
    return {
        // Header lines whose form only their 19th to 22nd bytes decide, in front of the crc.
        {"a line cut after its colon is a header line, of an empty value",
         InFile(kOther) +
             WithLinesAfterTheFirst(WithCount(kFailure, "5"), "count              :\r\n"),
         Report(later), InFile(kOther) + InFile(WithCount(later, "2"))},
        {"so is a line of a colon and a blank",
         WithLinesAfterTheFirst(WithCount(kFailure, "5"), "count              : \r\n"),
         Report(later), InFile(WithCount(later, "2"))},
        {"a line of 19 bytes ends the header", lineOf19, Report(later), lineOf19 + InFile(later)},
        {"so does one with its colon in column 21", colonAt21, Report(later),
         colonAt21 + InFile(later)},
        {"a crc line below a long header",
         InFile(kOther) + WithLinesAfterTheFirst(kFailure, manyLines), Report(later),
         InFile(kOther) + InFile(WithCount(later, "2"))},
        {"a long value", InFile(longValue) + InFile(kOther), Report(Later(longValue)),
         InFile(kOther) + InFile(WithCount(Later(longValue), "2"))},
        {"a count among thousands of blanks", InFile(longCount), Report(later),
         InFile(WithCount(later, "13"))},
        {"a count with a blank between its digits", InFile(WithCount(kFailure, " 4 2 ")),
         Report(later), InFile(WithCount(later, "2"))},
        {"a crc that only starts like the new one's", InFile(crcPrefix), Report(later),
         InFile(crcPrefix) + InFile(later)},
        {"the cut across the gap of the removed repeat", RepeatWhereTheCutFalls(), Report(later),
         ReportOfSize(800, 2) + InFile(WithCount(later, "2")), limit1200},
    };
}

TEST(BugReportFile, HeadersAndCutsReadAcrossWindows) {
    RunCases(ReadingAcrossWindowsCases());
}

// Hands out each window in a buffer of its own, exactly the window's size, and frees it when the
// next one is asked for: a read past a window, or of one asked for before, is an error the
// sanitizer reports. From the `failAt`-th window asked for on (counting from 0), none can be
// read.
class OwnBufferWindows final : public core::BugReportContentWindows {
public:
    OwnBufferWindows(std::string_view content, std::size_t windowSize, std::size_t stride,
                     int failAt = -1)
        : content_(content), windowSize_(windowSize), stride_(stride), failAt_(failAt) {}

    std::size_t Size() const noexcept override { return content_.size(); }
    std::size_t WindowSize() const noexcept override { return windowSize_; }
    std::size_t Stride() const noexcept override { return stride_; }
    const std::uint8_t* Window(std::size_t index) noexcept override {
        buffer_.reset();
        if (failAt_ >= 0 && asked_++ >= failAt_) {
            return nullptr;
        }
        ++read_;
        const std::string_view window = content_.substr(index * stride_, windowSize_);
        buffer_ = std::make_unique<std::uint8_t[]>(window.size());
        std::copy(window.begin(), window.end(), buffer_.get());
        return buffer_.get();
    }

    int read() const { return read_; }

private:
    std::string_view content_;
    std::size_t windowSize_;
    std::size_t stride_;
    int failAt_;
    int asked_ = 0;
    int read_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

core::BugReportMergePlan WholePlan(std::string_view content, std::string_view report,
                                   const core::BugReportFileSettings& settings) {
    return core::PlanBugReportMerge(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, report, settings);
}

// The plan through windows of every size and stride in the table, each the plan over the whole
// content.
void ExpectSamePlanThroughWindows(std::string_view content, std::string_view report,
                                  const core::BugReportFileSettings& settings) {
    const core::BugReportMergePlan whole = WholePlan(content, report, settings);
    // Sizes below, at and above the longest marker (11 bytes), odd ones and a header's width, side
    // by side, then overlapping.
    static constexpr std::pair<std::size_t, std::size_t> kWindows[] = {
        {1, 1},   {2, 2},     {3, 3},       {7, 7}, {10, 10}, {11, 11}, {12, 12},   {22, 22},
        {64, 64}, {333, 333}, {4096, 4096}, {8, 5}, {64, 48}, {100, 1}, {333, 111}, {4096, 3000}};
    for (const auto& [windowSize, stride] : kWindows) {
        SCOPED_TRACE("windows of " + std::to_string(windowSize) + " bytes, " +
                     std::to_string(stride) + " apart");
        OwnBufferWindows windows(content, windowSize, stride);
        const std::optional<core::BugReportMergePlan> plan =
            core::PlanBugReportMerge(windows, report, settings);
        ASSERT_TRUE(plan.has_value());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(plan->kept[i].from, whole.kept[i].from) << "range " << i;
            EXPECT_EQ(plan->kept[i].to, whole.kept[i].to) << "range " << i;
        }
        EXPECT_EQ(plan->count, whole.count);
    }
}

TEST(BugReportFile, AWindowedPlanIsTheWholeContentsPlan) {
    const Failure later = Later(kFailure);
    core::BugReportFileSettings limit1200;
    limit1200.bugRepFileSize = 1200;
    core::BugReportFileSettings noLimit;
    noLimit.bugRepFileSize = 0;

    Failure pending = Later(kFailure);
    pending.callstackCrc = "will be calculated soon";
    std::string foreign;
    for (int i = 0; foreign.size() < 3000; ++i) {
        foreign += std::string("xdate/time\r\ndate/tim\n\rdate/time\r") + "\r\n\r" +
                   std::string(static_cast<std::size_t>(i % 13), '\n');
    }

    const struct {
        const char* name;
        std::string content;
        std::string report;
        core::BugReportFileSettings settings;
    } cases[] = {
        {"an empty file", "", Report(later), {}},
        {"shorter than a report's start", "date/tim", Report(later), {}},
        {"a report at the very start", InFile(kFailure) + InFile(kOther), Report(later), {}},
        {"a repeat between others",
         InFile(kOther) + InFile(kFailure) + InFile(kOther),
         Report(later),
         {}},
        {"the last of two repeats",
         InFile(WithCount(kFailure, "7")) + InFile(kFailure),
         Report(later),
         {}},
        {"an unterminated report before a repeat",
         Report(kOther) + "\r\n" + InFile(kFailure),
         Report(later),
         {}},
        {"a blank line beyond the next report's start",
         Report(kFailure) + "\r\n" + InFile(kOther),
         Report(later),
         {}},
        {"foreign text of near-markers",
         foreign + "\r\n" + InFile(kFailure) + foreign,
         Report(later),
         {}},
        {"foreign text only, over the limit", foreign, Report(later), limit1200},
        {"the cut in front of the removed repeat",
         ReportOfSize(400, 1) + InFile(Padded(kFailure, 900)) + ReportOfSize(500, 2) +
             ReportOfSize(500, 3),
         Report(later), limit1200},
        {"no limit", RepeatWhereTheCutFalls(), Report(later), noLimit},
        {"a pending crc repeats nothing", InFile(kFailure), Report(pending), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSamePlanThroughWindows(c.content, c.report, c.settings);
    }
    for (const MergeCase& c : ReadingAcrossWindowsCases()) {
        SCOPED_TRACE(c.name);
        ExpectSamePlanThroughWindows(c.content, c.report, c.settings);
    }
}

// Generated files as above, then cut, spliced and sprinkled with the bytes the rules look for.
TEST(BugReportFile, AWindowedPlanIsTheWholeContentsPlanOverGeneratedAndMutatedFiles) {
    std::mt19937 random(20250611);
    GeneratedFile generator(random);
    static const std::string kPieces[] = {"\r\n",
                                          "\r\n\r\n",
                                          "date/time",
                                          "\r\ndate/time",
                                          "\r",
                                          "\n",
                                          core::HeaderLine("callstack crc", "$11111111-$22222222"),
                                          core::HeaderLine("count", " 9 "),
                                          "executable         : A.exe"};
    for (int iteration = 0; iteration < 300; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        static const std::int32_t kLimits[] = {100000, 5000, 1200, 300, 0};
        core::BugReportFileSettings settings;
        settings.bugRepFileSize = kLimits[generator.Pick(5)];
        settings.noDupExcepts = generator.Pick(8) != 0;
        std::string content;
        // Half of the new reports repeat a failure of the file, if it has reports.
        Failure fresh = generator.RandomFailure();
        for (const auto& item :
             generator.Build(static_cast<std::size_t>(generator.Pick(8000)), 600)) {
            content += item.bytes;
            if (item.isReport && iteration % 2 == 0 && generator.Pick(4) == 0) {
                fresh = Later(item.failure);
            }
        }
        for (int edit = generator.Pick(2) == 0 ? 0 : generator.Pick(12); edit > 0; --edit) {
            const std::size_t at =
                content.empty()
                    ? 0
                    : static_cast<std::size_t>(generator.Pick(static_cast<int>(content.size())));
            switch (generator.Pick(3)) {
            case 0:
                content.insert(at, kPieces[generator.Pick(9)]);
                break;
            case 1:
                content.erase(at, static_cast<std::size_t>(generator.Pick(40)));
                break;
            default:
                content = content.substr(at) + content.substr(0, at);
                break;
            }
        }
        ExpectSamePlanThroughWindows(content, Report(fresh), settings);
    }
}

TEST(BugReportFile, AWindowThatCannotBeReadFailsThePlan) {
    const std::string content =
        InFile(kOther) + InFile(kFailure) + InFile(kOther) + ReportOfSize(1000, 1);
    core::BugReportFileSettings small;
    small.bugRepFileSize = 1000;
    OwnBufferWindows all(content, 64, 48);
    ASSERT_TRUE(core::PlanBugReportMerge(all, Report(Later(kFailure)), small).has_value());
    ASSERT_GT(all.read(), 3);
    for (int failAt = 0; failAt < all.read(); ++failAt) {
        SCOPED_TRACE("failing from window " + std::to_string(failAt));
        OwnBufferWindows failing(content, 64, 48, failAt);
        EXPECT_FALSE(core::PlanBugReportMerge(failing, Report(Later(kFailure)), small).has_value());
    }
}

TEST(BugReportFile, AWindowedPlanReadsEachWindowOnceWhenReportsFitTheOverlap) {
    // Each window the plan moves to costs a save a view of the file. Reports of 500 bytes, a
    // repeat at the start so that the walk goes through all of them, windows overlapping by 512.
    std::string content = InFile(kFailure);
    for (int k = 1; content.size() <= 100000; ++k) {
        content += ReportOfSize(500, k);
    }
    constexpr std::size_t kStride = 3584;
    OwnBufferWindows windows(content, 4096, kStride);
    const std::optional<core::BugReportMergePlan> plan =
        core::PlanBugReportMerge(windows, Report(Later(kFailure)), {});
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->count, 2u);
    // The walk from the end to the start, then the size rule's search from near the end.
    EXPECT_LE(windows.read(), static_cast<int>((content.size() - 1) / kStride + 1) + 1);
}

} // namespace
