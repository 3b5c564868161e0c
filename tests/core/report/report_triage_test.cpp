#include "core/report/report_triage.h"

#include "core/image/coff_symbols.h"
#include "core/report/bug_report_format.h"
#include "core/stack/program_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The shown names of failure routines are those the stack search recognises by their stored
// names: the two lists cannot drift apart.
TEST(ReportTriage, FailureRoutinesAreTheOnesTheStackSearchSkips) {
    const char* stored[] = {
        "___cxa_throw",
        "___cxa_rethrow",
        "___cxa_pure_virtual",
        "__Unwind_RaiseException",
        "___gxx_personality_v0",
        "__ZSt9terminatev",
        "__ZSt10unexpectedv",
        "__ZN10__cxxabiv111__terminateEPFvvE",
        "__ZN10__cxxabiv111__terminateEPFvvE.cold",
        "__ZN9__gnu_cxx27__verbose_terminate_handlerEv",
        "__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
        "__ZSt17__throw_bad_allocv",
        "__ZSt20__throw_length_errorPKc",
        "__Znwj",
        "__Znaj",
        "__ZnwjRKSt9nothrow_t",
        "_abort",
        "_raise",
        "__invalid_parameter",
        "__ZN5crash12_GLOBAL__N_111OnTerminateEv",
        "__ZN5crash7InstallEv",
        "_abort2",
        "_abs",
        "_raised",
        "__ZN6crashy3FooEv",
        "__ZN12_GLOBAL__N_18ThrowCppEv",
        "_wWinMain@16",
        "__ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_",
        "__ZN8launcher3RunEv",
    };
    for (const char* name : stored) {
        SCOPED_TRACE(name);
        const std::string shown = core::DisplaySymbolName(name, true);
        SCOPED_TRACE(shown);
        EXPECT_EQ(core::IsFailureRoutineName(shown), core::IsFailureRoutineSymbol(name));
    }
}

core::ReportFrame Frame(std::string_view module, std::string_view unit, std::string_view function,
                        std::uint32_t address = 0x401000, std::uint32_t line = 10) {
    core::ReportFrame frame;
    frame.address = address;
    frame.inModule = !module.empty();
    frame.offset = 0x10;
    frame.module = module;
    frame.unit = unit;
    frame.line = line;
    frame.function = function;
    return frame;
}

TEST(ReportTriage, ASignatureTakesTheProgramsFirstFramesAndSurvivesARebuild) {
    core::ParsedReport report;
    report.exceptionClass = "C++ exception";
    report.frames = {
        Frame("KernelBase.dll", "", "RaiseException"),
        Frame("probe.exe", "crash/failure_takeover.cpp", "crash::OnTerminate()"),
        Frame("probe.exe", "libstdc++/eh_throw.cc", "__cxa_throw"),
        Frame("", "", ""),
        Frame("probe.exe", "", ""), // no function shown
        Frame("probe.exe", "C:/src/main.cpp", "(anonymous namespace)::Throw()"),
        Frame("plugin.dll", "src\\plugin.cpp", "Plugin::Call(int)"),
        Frame("msvcrt.dll", "", "_onexit"),
        Frame("probe.exe", "main.cpp", "wWinMain"),
        Frame("probe.exe", "crt0_w.c", "wmain"),
    };
    const std::vector<core::SignatureFrame> expected = {
        {"main.cpp", "(anonymous namespace)::Throw()"},
        {"plugin.cpp", "Plugin::Call(int)"},
        {"main.cpp", "wWinMain"}};
    EXPECT_EQ(core::SignatureFrames(report), expected);
    const std::string text = core::SignatureText(report.exceptionClass, expected);
    EXPECT_EQ(text, "C++ exception | main.cpp (anonymous namespace)::Throw() < plugin.cpp "
                    "Plugin::Call(int) < main.cpp wWinMain");

    // Another build: other addresses, offsets and lines, the same code path.
    core::ParsedReport rebuilt = report;
    for (core::ReportFrame& frame : rebuilt.frames) {
        frame.address += 0x1234;
        frame.offset += 3;
        frame.line += 7;
    }
    EXPECT_EQ(core::SignatureText(rebuilt.exceptionClass, core::SignatureFrames(rebuilt)), text);
    const std::string id = core::SignatureId(text);
    EXPECT_EQ(id.size(), 8u);
    EXPECT_NE(core::SignatureId(core::SignatureText("access violation", expected)), id);
}

std::string Report(std::string_view date, std::string_view crc, std::string_view function,
                   std::string_view exec, std::string_view extra = "") {
    return core::HeaderLine("date/time", date) + core::HeaderLine("executable", "probe.exe") +
           core::HeaderLine("exec. date/time", exec) + core::HeaderLine("callstack crc", crc) +
           std::string(extra) + core::HeaderLine("exception class", "access violation") +
           core::HeaderLine("exception message", "Access violation at " + std::string(crc)) +
           "main thread ($1a4):\r\n"
           "  00401D7E +6E       probe.exe       main.cpp          102 +2    " +
           std::string(function) + "\r\n\r\n";
}

TEST(ReportTriage, GroupsSumCountsAndKeepBuildsDatesFilesAndCrcs) {
    core::Triage triage;
    // Two call paths into ReadNull(), one of them saved with a count, in two files and builds.
    triage.AddFile("a.txt",
                   "foreign\r\n" +
                       Report("2026-01-02 10:00", "$1-$2", "ReadNull()", "2026-01-01 09:00",
                              core::HeaderLine("count", "5")) +
                       Report("2026-01-03 10:00", "$1-$3", "ReadNull()", "2026-01-01 09:00") +
                       Report("2026-01-01 10:00", "$9-$9", "Other()", "2026-01-01 09:00"));
    triage.AddFile("b.txt", Report("2026-02-01 10:00", "$1-$2", "ReadNull()", "2026-01-20 09:00") +
                                Report("2026-02-02 10:00", "$5-$5", "New()", "2026-01-20 09:00"));
    EXPECT_EQ(triage.Reports(), 5u);
    const auto groups = triage.Sorted();
    ASSERT_EQ(groups.size(), 3u);
    const core::SignatureGroup& top = *groups[0];
    EXPECT_EQ(top.frames, (std::vector<core::SignatureFrame>{{"main.cpp", "ReadNull()"}}));
    EXPECT_EQ(top.count, 7u);
    EXPECT_EQ(top.reports, 3u);
    EXPECT_EQ(top.files, (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(top.builds.size(), 2u);
    EXPECT_EQ(top.first, "2026-01-02 10:00");
    EXPECT_EQ(top.last, "2026-02-01 10:00");
    EXPECT_EQ(top.CommonMessage(), "Access violation at $1-$2");
    ASSERT_EQ(top.crcs.size(), 2u);
    EXPECT_EQ(top.crcs.at("$1-$2").count, 6u);
    EXPECT_EQ(top.crcs.at("$1-$2").reports, 2u);
    EXPECT_EQ(top.crcs.at("$1-$3").count, 1u);
    EXPECT_EQ(top.newest.file, 1u);
    ASSERT_EQ(top.topFrames.size(), 1u);
    EXPECT_EQ(top.topFrames[0].line, 102u);
    EXPECT_FALSE(triage.IsNew(top));
    EXPECT_EQ(triage.Find(top.id), &top);
    // Only the newest build has New().
    const auto* fresh = triage.Find(
        core::SignatureId(core::SignatureText("access violation", {{"main.cpp", "New()"}})));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(triage.IsNew(*fresh));
}

TEST(ReportTriage, FiltersLeaveOutReportsBeforeADateOrOfAnotherBuild) {
    const std::string content = Report("2026-01-02 10:00", "$1-$2", "A()", "2026-01-01 09:00") +
                                Report("2026-02-01 10:00", "$1-$2", "A()", "2026-01-20 09:00") +
                                Report("2026-03-01 10:00", "$1-$2", "A()", "2026-01-20 09:00",
                                       core::HeaderLine("version", "2.1.0.7"));
    const struct {
        const char* name;
        core::TriageFilter filter;
        std::size_t reports;
    } rows[] = {
        {"none", {}, 3},
        {"since a day", {"2026-02-01", ""}, 2},
        {"since a later time of that day", {"2026-02-01 11:00", ""}, 1},
        {"a build by its exec. date/time", {"", "2026-01-01"}, 1},
        {"a build by its version", {"", "2.1"}, 1},
        {"both", {"2026-02-01", "2026-01-01"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        core::Triage triage(row.filter);
        EXPECT_EQ(triage.AddFile("a.txt", content), 3u);
        EXPECT_EQ(triage.Reports(), row.reports);
    }
}

} // namespace
