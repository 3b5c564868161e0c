// tracecap.exe for real: started with exact command lines, running the debug_emitter fixture.
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using test_support::EnvironmentVariable;
using test_support::RunCommandLine;
using test_support::RunResult;
using test_support::SiblingPath;
using test_support::ToUtf8;

// One minute, given to each run and wait below, so that a child that hangs shows up as a timeout
// instead of stalling the suite.
constexpr DWORD kTimeoutMs = 60000;

// Adds the quotes and escapes nothing, so the text must not hold a quote or end in a backslash,
// which would escape the closing one. The file paths passed here do neither.
std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

std::wstring Tracecap() {
    return Quoted(SiblingPath(L"tracecap.exe"));
}

// The emitter's command line with `steps` (see tests/fixtures/debug_emitter/main.cpp).
std::wstring Emitter(const std::wstring& steps) {
    return Quoted(SiblingPath(L"debug_emitter.exe")) + L" " + steps;
}

// The child's command line goes in as it is after one blank, because tracecap takes the rest of
// its own line as the command to start; quoting it as a whole would change what is tested.
RunResult Trace(const std::wstring& childCommandLine) {
    return RunCommandLine(Tracecap() + L" " + childCommandLine, {}, kTimeoutMs);
}

TEST(Tracecap, PrintsEachDebugStringAsOneUtf8Line) {
    // "é" is in the ANSI code page, through which Wine hands over every debug string.
    const RunResult result = Trace(Emitter(L"say:plain \"say:two words\" say: \"say:with lf\n\" "
                                           L"\"say:with crlf\r\n\" \"say:two breaks\n\n\" "
                                           L"say:caf\u00e9 say:last"));
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    // One line break at the end of a string, LF or CR LF, counts as the end of its line, so "with
    // lf\n" gives a single line. A second one stays: "two breaks\n\n" is followed by an empty
    // line. The bare `say:` gives an empty line too, and U+00E9 comes out as the two bytes C3 A9.
    EXPECT_EQ(result.output,
              "plain\ntwo words\n\nwith lf\nwith crlf\ntwo breaks\n\ncaf\xC3\xA9\nlast\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, 0u);
}

TEST(Tracecap, EndsWithTheProgramsExitCode) {
    struct Case {
        const wchar_t* steps;
        // Unsigned, as an exception code such as 0xC0000005 lies above the signed 32-bit range.
        DWORD exitCode;
        const char* output;
    };
    const Case cases[] = {
        {L"exit:7", 7, ""},
        {L"say:before exit:0", 0, "before\n"},
        // The access violation is passed on, not swallowed: the program ends with its code
        // and never reaches the next step.
        {L"say:before crash say:after", EXCEPTION_ACCESS_VIOLATION, "before\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.steps));
        const RunResult result = Trace(Emitter(c.steps));
        // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT
        // checks below let the loop go on.
        ASSERT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
    }
}

// Runs the crash both ways, because the second half alone proves little: a filter that was never
// installed would give the same exit code there.
TEST(Tracecap, KeepsTheProgramsUnhandledExceptionFilterFromRunning) {
    // Without a debugger the filter takes the crash and chooses the exit code...
    const RunResult alone = RunCommandLine(Emitter(L"filter crash"), {}, kTimeoutMs);
    ASSERT_TRUE(alone.started);
    EXPECT_EQ(alone.exitCode, 99u);

    // ...under tracecap the system never calls it, so crash handlers cannot be tested there.
    const RunResult traced = Trace(Emitter(L"filter say:before crash"));
    ASSERT_TRUE(traced.started);
    EXPECT_EQ(traced.exitCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(traced.output, "before\n");
}

// Each row sends the same line by another route and expects the same echo, so a single altered
// character fails the row.
TEST(Tracecap, StartsTheCommandLineVerbatimFromEachSource) {
    // Odd quoting, doubled blanks, a backslash before a quote and a character outside ASCII:
    // any re-quoting or re-splitting on the way changes what the emitter sees.
    const std::wstring line =
        Emitter(L"cmdline --  odd\"quo ted\"arg \\\"x\\\\\" tail\\\" caf\u00e9\t\"end");
    // The emitter echoes its whole command line, its own quoted path included; the brackets make
    // blanks lost or added at either end visible.
    const std::string expected = std::string("[") + ToUtf8(line) + "]\n";
    const test_support::TempFolder folder;
    // The blank in the name means that the argument of --cmdline-file works only if its quotes are
    // honoured.
    const std::wstring file = folder.File(L"command line.txt");

    struct Case {
        const char* name;
        std::wstring tracecapLine;
        std::vector<EnvironmentVariable> environment;
        // Written to the shared file before the run. Each row that names the file sets this, so
        // none reads what an earlier row left there.
        std::optional<std::string> fileContent;
    };
    const std::wstring variable = L"TRACECAP_CMDLINE";
    // The rows also fix which source wins: a variable with content beats the rest of the line,
    // whose say:wrong would otherwise be printed, while an empty one gives way to it. From a file,
    // the byte-order mark and the final line break are dropped, since the expected echo has
    // neither.
    std::vector<Case> cases = {
        {"rest of its own command line", Tracecap() + L" " + line, {}, {}},
        {"rest after blanks and tabs", Tracecap() + L" \t  " + line, {}, {}},
        {"variable", Tracecap(), {{variable, line}}, {}},
        {"variable before the rest",
         Tracecap() + L" " + Emitter(L"say:wrong"),
         {{variable, line}},
         {}},
        {"empty variable ignored", Tracecap() + L" " + line, {{variable, L""}}, {}},
        {"file ending in CR LF",
         Tracecap() + L" --cmdline-file " + Quoted(file),
         {},
         ToUtf8(line) + "\r\n"},
        {"file ending in LF, with a byte-order mark",
         Tracecap() + L" --cmdline-file " + Quoted(file),
         {},
         std::string("\xEF\xBB\xBF") + ToUtf8(line) + "\n"},
        {"file without a line break",
         Tracecap() + L" --cmdline-file " + Quoted(file),
         {},
         ToUtf8(line)},
    };
    // An unquoted program token ends at the first blank, so it needs a path without one.
    if (SiblingPath(L"tracecap.exe").find(L' ') == std::wstring::npos) {
        // Here tracecap has to find the end of its own name without a closing quote to mark it.
        cases.push_back(
            {"unquoted program token", SiblingPath(L"tracecap.exe") + L" " + line, {}, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileContent) {
            ASSERT_TRUE(test_support::WriteFileBytes(file, *c.fileContent));
        }
        const RunResult result = RunCommandLine(c.tracecapLine, c.environment, kTimeoutMs);
        ASSERT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.output, expected);
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.exitCode, 0u);
    }
}

// Shows that output is not held back until the end: the emitter stops between its two strings
// until the test sets the event, so "first" has to arrive from a program that is still running.
TEST(Tracecap, PrintsEachLineWhileTheProgramRuns) {
    // The process id keeps test runs at the same time from sharing one event.
    const std::wstring eventName = L"tracecap-test-" + std::to_wstring(::GetCurrentProcessId());
    // Manual-reset, so it stays set even if the emitter reaches its wait after SetEvent, and
    // created before the process starts, so that the name already exists by then.
    const win::ScopedKernelHandle release(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(release);

    test_support::RunningProcess tracecap(Tracecap() + L" " +
                                          Emitter(L"say:first wait:" + eventName + L" say:second"));
    ASSERT_TRUE(tracecap.started());
    ASSERT_TRUE(tracecap.WaitForOutput("first\n", kTimeoutMs));
    EXPECT_TRUE(tracecap.IsRunning());
    EXPECT_EQ(tracecap.output(), "first\n");

    ::SetEvent(release.get());
    // Has to follow SetEvent: until then the emitter is still waiting and this would use up the
    // timeout.
    const RunResult result = tracecap.Finish(kTimeoutMs);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, "first\nsecond\n");
    EXPECT_EQ(result.exitCode, 0u);
}

TEST(Tracecap, ReportsWhatItCannotRun) {
    const test_support::TempFolder folder;
    const std::wstring emptyFile = folder.File(L"empty.txt");
    ASSERT_TRUE(test_support::WriteFileBytes(emptyFile, ""));

    struct Case {
        const char* name;
        std::wstring tracecapLine;
        DWORD exitCode;
        // Only the two ends of the message are compared; what stands between them, such as a path
        // in the temporary folder, may differ from run to run.
        std::string errorsStart;
        std::string errorsEnd;
    };
    // Exit code 126 stands for a program that cannot be started, 2 for a command line that
    // tracecap cannot get. An empty file counts as no command line and gives the usage text, while
    // a missing one gives a read error.
    const Case cases[] = {
        {"missing program", Tracecap() + L" " + Quoted(folder.File(L"missing.exe")) + L" x", 126,
         "tracecap: cannot start: ", " (error 2)\n"},
        {"no command line", Tracecap(), 2, "usage: ", "\n"},
        {"only blanks", Tracecap() + L"  \t ", 2, "usage: ", "\n"},
        {"option without its file", Tracecap() + L" --cmdline-file", 2, "usage: ", "\n"},
        {"missing file", Tracecap() + L" --cmdline-file " + Quoted(folder.File(L"none.txt")), 2,
         "tracecap: cannot read ", " (error 2)\n"},
        {"empty file", Tracecap() + L" --cmdline-file " + Quoted(emptyFile), 2, "usage: ", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = RunCommandLine(c.tracecapLine, {}, kTimeoutMs);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(result.errors.starts_with(c.errorsStart)) << result.errors;
        EXPECT_TRUE(result.errors.ends_with(c.errorsEnd)) << result.errors;
    }
}

} // namespace
