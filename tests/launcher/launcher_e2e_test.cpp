// The shipped launcher end to end: the real InsurLauncher.exe, traced by tracecap.exe, starting
// the stand-in companion from its own folder.
#include "core/launch/command_line.h"
#include "tests/core/launch/run_time_split.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/window_search.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::wstring kFixedTail = L" /regkeynameinsur=\"Zelvo Data Recovery\" /writeregWow6432Node=0";

// Writes a source file of `size` bytes that ends with `tail`; the bytes before it are filler.
void WriteSource(const std::wstring& path, const std::string& tail, std::size_t size) {
    ASSERT_TRUE(test_support::WriteFileBytes(path, std::string(size - tail.size(), 'F') + tail));
}

// The window text the launcher traces for a file written by WriteSource (ASCII, no zero byte).
std::wstring WindowOf(const std::string& tail, std::size_t size) {
    const std::size_t filler = std::min<std::size_t>(size, 512) - tail.size();
    return std::wstring(filler, L'F') + std::wstring(tail.begin(), tail.end());
}

std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wistringstream stream(text);
    for (std::wstring line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

class Launcher : public testing::Test {
protected:
    void SetUp() override {
        launcher_ = folder_.File(L"InsurLauncher.exe");
        companion_ = folder_.File(L"ZelvoInsur.exe");
        ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"InsurLauncher.exe").c_str(),
                                launcher_.c_str(), FALSE));
        ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"standin_companion.exe").c_str(),
                                companion_.c_str(), FALSE));
        tracecap_ = test_support::SiblingPath(L"tracecap.exe");
        log_ = folder_.File(L"companion.log");
        environment_ = {{L"STANDIN_LOG", log_}};
    }

    std::wstring Source(const std::wstring& name) const { return folder_.File(name); }

    // Runs the launcher with `arguments` under tracecap; returns the trace lines.
    std::vector<std::wstring> RunTraced(const std::wstring& arguments) {
        const auto result = test_support::RunCommandLine(
            L"\"" + tracecap_ + L"\" \"" + launcher_ + L"\" " + arguments, environment_);
        EXPECT_TRUE(result.started && !result.timedOut);
        EXPECT_EQ(result.exitCode, 0u);
        return Lines(test_support::FromUtf8(result.output));
    }

    // The same, with the launcher's command line handed to tracecap in a file, so that one
    // too long to follow tracecap's own path on its command line still reaches it exactly.
    std::vector<std::wstring> RunTracedFromFile(const std::wstring& arguments) {
        const std::wstring file = folder_.File(L"launcher-cmdline.txt");
        const std::wstring launcherLine = L"\"" + launcher_ + L"\" " + arguments;
        EXPECT_LE(launcherLine.size(), 32766u) << "the launcher's own command line is cut";
        EXPECT_TRUE(test_support::WriteFileBytes(file, test_support::ToUtf8(launcherLine)));
        const auto result = test_support::RunCommandLine(
            L"\"" + tracecap_ + L"\" --cmdline-file \"" + file + L"\"", environment_);
        EXPECT_TRUE(result.started && !result.timedOut);
        EXPECT_EQ(result.exitCode, 0u);
        return Lines(test_support::FromUtf8(result.output));
    }

    // The companion's log as key and value, empty when it never started.
    std::map<std::wstring, std::wstring> CompanionLog() const {
        std::map<std::wstring, std::wstring> entries;
        for (const auto& line :
             Lines(test_support::FromUtf8(test_support::ReadFileBytes(log_).value_or("")))) {
            const std::size_t equals = line.find(L'=');
            if (equals != std::wstring::npos) {
                entries[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return entries;
    }

    // The parameters the companion received: its command line after the quoted path.
    std::wstring CompanionParameters() const {
        const auto log = CompanionLog();
        const auto cmdline = log.find(L"cmdline");
        if (cmdline == log.end()) {
            return L"(not started)";
        }
        const std::wstring prefix = L"\"" + companion_ + L"\" ";
        EXPECT_EQ(cmdline->second.substr(0, prefix.size()), prefix);
        return cmdline->second.substr(std::min(prefix.size(), cmdline->second.size()));
    }

    test_support::TempFolder folder_;
    std::wstring launcher_;
    std::wstring companion_;
    std::wstring tracecap_;
    std::wstring log_;
    std::vector<test_support::EnvironmentVariable> environment_;
};

TEST_F(Launcher, TracesTheTailAndStartsTheCompanionHidden) {
    const std::string tail = R"({"product":"x","insur":"abc123"})";
    const std::wstring source = Source(L"setup.bin");
    WriteSource(source, tail, 4096);

    const std::wstring window = WindowOf(tail, 4096);
    const std::wstring parameters = L"/insur=abc123 /S" + kFixedTail;
    EXPECT_EQ(
        RunTraced(L"/insur " + source + L" /S"),
        (std::vector<std::wstring>{L"InsurSrc:" + source, L"Buf:" + window + L" Result: " + window,
                                   L"InSurParam:" + parameters}));
    EXPECT_EQ(CompanionParameters(), parameters);
    const auto log = CompanionLog();
    EXPECT_EQ(log.at(L"showflag"), L"1");
    EXPECT_EQ(log.at(L"show"), L"0"); // SW_HIDE
    // No folder is given to the shell: the companion starts in the launcher's current folder,
    // which the launcher inherited from this test.
    wchar_t cwd[MAX_PATH];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
    EXPECT_EQ(log.at(L"cwd"), cwd);
}

TEST_F(Launcher, TailWindows) {
    struct Case {
        const char* name;
        std::string tail;
        std::size_t size;
        bool traced;         // a "Buf:" line is expected
        std::wstring result; // what it reports after " Result: "
        std::wstring insurSwitch;
    };
    const std::string tag = R"({"insur":"v1"})";
    const std::vector<Case> cases = {
        {"no insur in the window", R"({"other":"x"})", 2048, true, L"", L"/insur=other"},
        {"insur without the key", "insurance", 2048, true, L"*", L"/insur=other"},
        {"exactly 512 bytes", tag, 512, true, L"*", L"/insur=v1"},
        {"511 bytes", tag, 511, false, L"", L"/insur=other"},
        {"empty value", R"({"insur":""})", 600, true, L"*", L"/insur="},
        {"no closing quote", R"({"insur":"v1)", 600, true, L"*", L"/insur="},
        {"two keys", R"({"insur":"one","insur":"two"})", 600, true, L"*", L"/insur=one"},
        {"upper case", R"({"INSUR":"v1"})", 600, true, L"", L"/insur=other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring source = Source(L"tail.bin");
        WriteSource(source, c.tail, c.size);
        ::DeleteFileW(log_.c_str());

        const std::wstring window = WindowOf(c.tail, c.size);
        const std::wstring parameters = c.insurSwitch + L" /S" + kFixedTail;
        std::vector<std::wstring> expected = {L"InsurSrc:" + source};
        if (c.traced) {
            expected.push_back(L"Buf:" + window + L" Result: " +
                               (c.result == L"*" ? window : c.result));
        }
        expected.push_back(L"InSurParam:" + parameters);
        EXPECT_EQ(RunTraced(L"/insur " + source + L" /S"), expected);
        EXPECT_EQ(CompanionParameters(), parameters);
    }
}

TEST_F(Launcher, AZeroByteCutsTheWindowText) {
    const std::string tail = std::string("ab\0", 3) + R"({"insur":"v1"})";
    const std::wstring source = Source(L"zero.bin");
    WriteSource(source, tail, 1024);
    const std::wstring text(512 - tail.size(), L'F');
    EXPECT_EQ(RunTraced(L"/insur " + source + L" /S"),
              (std::vector<std::wstring>{L"InsurSrc:" + source, L"Buf:" + text + L"ab Result: ",
                                         L"InSurParam:/insur=other /S" + kFixedTail}));
}

// Whether the companion splits its command line by the C run-time's rule (CommandLineToArgvW,
// which the stand-in logs) or by the launcher's, the value is one argument and the fixed
// switches after it are unchanged.
TEST_F(Launcher, AValueWithBlanksAndBackslashesReachesTheCompanionWhole) {
    const std::vector<std::string> values = {
        "x /writeregWow6432Node=1", "x \\", "a b\\\\", "C:\\Program Files\\", "\\ \\", "a\tb\\",
    };
    const std::wstring source = Source(L"blanks.bin");
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        WriteSource(source, R"({"insur":")" + value + R"("})", 1024);
        ::DeleteFileW(log_.c_str());
        RunTraced(L"/insur " + source + L" /S");
        const std::vector<std::wstring> expected = {
            companion_, L"/insur=" + std::wstring(value.begin(), value.end()), L"/S",
            L"/regkeynameinsur=Zelvo Data Recovery", L"/writeregWow6432Node=0"};

        const auto log = CompanionLog();
        ASSERT_TRUE(log.count(L"cmdline") && log.count(L"argc")) << "the companion did not start";
        std::vector<std::wstring> argv;
        for (int i = 0; i < std::stoi(log.at(L"argc")); ++i) {
            argv.push_back(log.at(L"argv" + std::to_wstring(i)));
        }
        EXPECT_EQ(argv, expected);

        const std::u16string cmdline = win::FromWide(log.at(L"cmdline").c_str());
        std::vector<std::wstring> launcherRule = {companion_};
        for (std::size_t i = 1; i <= core::ArgumentCount(cmdline); ++i) {
            launcherRule.push_back(std::wstring(win::WideView(core::Argument(cmdline, i))));
        }
        EXPECT_EQ(launcherRule, expected);

        // The core tests' model of the run-time's rule agrees with the system's split.
        std::vector<std::wstring> model;
        for (const std::u16string& argument : test_split::SplitLikeTheRunTime(cmdline)) {
            model.emplace_back(win::WideView(argument));
        }
        EXPECT_EQ(model, argv);
    }
}

TEST_F(Launcher, TheTagIsDecodedInTheAnsiCodePage) {
    const std::wstring source = Source(L"ansi.bin");
    WriteSource(source, "{\"insur\":\"caf\xe9\x80\"}", 1024);
    wchar_t decoded[2] = {};
    ASSERT_EQ(::MultiByteToWideChar(CP_ACP, 0, "\xe9\x80", 2, decoded, 2), 2);
    RunTraced(L"/insur " + source + L" /S");
    EXPECT_EQ(CompanionParameters(),
              L"/insur=caf" + std::wstring(decoded, 2) + L" /S" + kFixedTail);
}

TEST_F(Launcher, ASourceFileOpenForWritingGivesTheFallback) {
    const std::wstring source = Source(L"busy.bin");
    WriteSource(source, R"({"insur":"v1"})", 1024);
    // Another writer, sharing everything: the launcher's read that denies writers must fail.
    const win::ScopedFileHandle writer(::CreateFileW(source.c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    EXPECT_EQ(RunTraced(L"/insur " + source + L" /S"),
              (std::vector<std::wstring>{L"InsurSrc:" + source,
                                         L"InSurParam:/insur=other /S" + kFixedTail}));
}

TEST_F(Launcher, ReadsTheTagOfAFileOf4GiBAndMore) {
    const std::wstring source = Source(L"huge.bin");
    // The window must hold no zero byte before the tag, so its whole 512 bytes are written.
    const std::string tail = std::string(512 - 16, 'F') + R"({"insur":"huge"})";
    {
        // Sparse: only the tail is written.
        const win::ScopedFileHandle file(
            ::CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file);
        LARGE_INTEGER position;
        position.QuadPart = (4ll << 30) + 4096 - static_cast<long long>(tail.size());
        ASSERT_TRUE(::SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN));
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &written,
                                nullptr));
    }
    const auto trace = RunTraced(L"/insur " + source + L" /S");
    ::DeleteFileW(source.c_str());
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[2], L"InSurParam:/insur=huge /S" + kFixedTail);
}

TEST_F(Launcher, AQuotedSourcePathWithSpaces) {
    const std::wstring folder = folder_.File(L"My Files");
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring source = folder + L"\\setup.exe";
    WriteSource(source, R"({"insur":"spaced"})", 1024);
    const auto trace = RunTraced(L"/insur \"" + source + L"\" \"extra arg\"");
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], L"InsurSrc:" + source);
    // The extra argument comes without its quotes, and none are added back.
    EXPECT_EQ(trace[2], L"InSurParam:/insur=spaced extra arg" + kFixedTail);
}

TEST_F(Launcher, Dispatch) {
    const std::wstring source = Source(L"d.bin");
    WriteSource(source, R"({"insur":"d"})", 1024);
    struct Case {
        const char* name;
        std::wstring arguments;
        bool works;
        std::wstring extra; // argument 3 when it works
    };
    const std::vector<Case> cases = {
        {"no arguments", L"", false, L""},
        {"two arguments", L"/insur " + source, false, L""},
        {"trigger in upper case", L"/INSUR " + source + L" x", false, L""},
        {"no trigger", L"/install " + source + L" x", false, L""},
        {"trigger inside argument 1", L"-x/insur-y " + source + L" x", true, L"x"},
        {"a fourth argument is ignored", L"/insur " + source + L" x y", true, L"x"},
        {"a lone pair of quotes is no argument", L"/insur \"\" " + source + L" x", true, L"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(log_.c_str());
        const auto trace = RunTraced(c.arguments);
        if (!c.works) {
            EXPECT_TRUE(trace.empty());
            EXPECT_EQ(CompanionParameters(), L"(not started)");
            continue;
        }
        ASSERT_EQ(trace.size(), 3u);
        EXPECT_EQ(trace[0], L"InsurSrc:" + source);
        EXPECT_EQ(CompanionParameters(), L"/insur=d " + c.extra + kFixedTail);
    }
}

// The system passes at most 32,766 characters of a command line; Wine cuts a longer one, so the
// companion would run without its last switches. The trace is the same either way.
TEST_F(Launcher, ACompanionCommandLineThatCannotBePassedWholeIsNotPassed) {
    // The launcher's own command line must hold 32,700 characters and its path, so it runs
    // from a folder with a short path.
    struct ShortFolder {
        std::wstring path = L"C:\\il" + std::to_wstring(::GetCurrentProcessId());
        std::vector<std::wstring> files;
        ~ShortFolder() {
            for (const auto& file : files) {
                ::DeleteFileW(file.c_str());
            }
            ::RemoveDirectoryW(path.c_str());
        }
        std::wstring Add(const std::wstring& from, const wchar_t* name) {
            files.push_back(path + L"\\" + name);
            EXPECT_TRUE(::CopyFileW(from.c_str(), files.back().c_str(), FALSE));
            return files.back();
        }
    } folder;
    ASSERT_TRUE(::CreateDirectoryW(folder.path.c_str(), nullptr));
    launcher_ = folder.Add(launcher_, L"InsurLauncher.exe");
    companion_ = folder.Add(companion_, L"ZelvoInsur.exe");
    const std::string tag = R"({"insur":"v1"})";
    const std::wstring source = folder.path + L"\\l.bin";
    folder.files.push_back(source);
    WriteSource(source, tag, 1024);
    // What the shell builds around the extra argument: the quoted path, a blank, the switch
    // and its blank before it, the fixed switches after it.
    const std::size_t room = 32766 - (companion_.size() + 3) - 10 - kFixedTail.size();
    struct Case {
        const char* name;
        std::size_t extraLength;
        bool starts;
    };
    const Case cases[] = {
        {"32,700 characters", 32700, false},
        {"exactly at the limit", room, true},
        {"one character more", room + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(log_.c_str());
        std::wstring extra(c.extraLength, L'e');
        extra.back() = L'X'; // so that a cut end shows
        const std::wstring parameters = L"/insur=v1 " + extra + kFixedTail;
        const std::wstring window = WindowOf(tag, 1024);
        const auto trace = RunTracedFromFile(L"/insur " + source + L" " + extra);
        ASSERT_EQ(trace.size(), 3u);
        EXPECT_EQ(trace[0], L"InsurSrc:" + source);
        EXPECT_EQ(trace[1], L"Buf:" + window + L" Result: " + window);
        // Wine's debug channel passes the first 32,766 characters of a string.
        const std::wstring traced = L"InSurParam:" + parameters;
        EXPECT_TRUE(trace[2] == traced.substr(0, 32766))
            << trace[2].size() << " characters traced of " << traced.size();
        // Compared as a flag, so that a failure does not print 32,000 characters.
        const std::wstring received = CompanionParameters();
        EXPECT_TRUE(received == (c.starts ? parameters : L"(not started)"))
            << "the companion received " << received.size() << " characters, ending in "
            << test_support::ToUtf8(
                   received.substr(received.size() - std::min<std::size_t>(received.size(), 40)));
    }
}

TEST_F(Launcher, EndsOnlyAfterTheCompanionHasEndedAndSoonAfter) {
    const std::wstring source = Source(L"w.bin");
    WriteSource(source, R"({"insur":"w"})", 1024);
    environment_.push_back({L"STANDIN_RUN_MS", L"1500"});
    // Without tracecap, so nothing but the launcher stands between the two ends.
    const auto result = test_support::RunCommandLine(
        L"\"" + launcher_ + L"\" /insur " + source + L" /S", environment_);
    LARGE_INTEGER ended;
    ::QueryPerformanceCounter(&ended);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);

    const auto log = CompanionLog();
    ASSERT_TRUE(log.count(L"end")) << "the launcher ended before the companion";
    const double ranMs = (std::stod(log.at(L"end")) - std::stod(log.at(L"start"))) * 1000.0 /
                         static_cast<double>(frequency.QuadPart);
    const double afterMs = (static_cast<double>(ended.QuadPart) - std::stod(log.at(L"end"))) *
                           1000.0 / static_cast<double>(frequency.QuadPart);
    EXPECT_GE(ranMs, 1500.0);
    EXPECT_GE(afterMs, 0.0);
    // One wait-and-sleep cycle is 100 ms; a second is the bound for "soon" on a loaded machine.
    EXPECT_LT(afterMs, 1000.0);
}

TEST_F(Launcher, AMissingCompanionEndsTheLauncherOnceTheShellsMessageIsDismissed) {
    const std::wstring source = Source(L"m.bin");
    WriteSource(source, R"({"insur":"m"})", 1024);
    ASSERT_TRUE(::DeleteFileW(companion_.c_str()));

    // Started directly, so that the shell's message can be told by the launcher's process.
    test_support::RunningProcess launcher(L"\"" + launcher_ + L"\" /insur " + source + L" /S",
                                          environment_);
    ASSERT_TRUE(launcher.started());
    const DWORD processId = ::GetProcessId(launcher.process());
    HWND message = nullptr;
    for (int i = 0; i < 300 && !message && launcher.IsRunning(); ++i) {
        message = test_support::FindWindowOf(processId, L"Error");
        ::Sleep(100);
    }
    ASSERT_NE(message, nullptr) << "the shell showed no message";
    // The launcher waits for the user: nothing ends it until the message is dismissed.
    ::Sleep(500);
    EXPECT_TRUE(launcher.IsRunning());

    // The user presses the message's button.
    const auto controls = test_support::ChildrenOf(message);
    const auto button = std::find_if(controls.begin(), controls.end(), [](HWND control) {
        return test_support::ClassOf(control) == L"Button";
    });
    ASSERT_NE(button, controls.end());
    ::SendMessageW(*button, BM_CLICK, 0, 0);

    // It then ends at once, without waiting for a companion that never started.
    const auto result = launcher.Finish(10000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(CompanionParameters(), L"(not started)");
}

} // namespace
