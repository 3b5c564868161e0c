// Every way crash_probe.exe can fail, end to end under Wine, each checked against its row of
// tests/fixtures/crash_probe/modes.h: the exception box appears, closing it with its button saves
// one report to bugreport.txt beside the probe, and the exit code is 1. The report is read back
// for its header lines, its sections and the failing thread. A fail-fast ends the process before
// any of its handlers runs: no box, no report, and the exit code its row gives.
// Never run under a debugger: while one is attached the system skips the program's filter.

#include "core/report/bug_report_format.h"
#include "core/report/bug_report_text.h"
#include "crash/report/report_catalogue.h"
#include "tests/fixtures/crash_probe/modes.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/user_input.h"
#include "tests/support/window_search.h"
#include "win/windows_api.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using test_support::RunningProcess;

constexpr DWORD kStartMs = 60000; // Wine's first start of a program can take long under load
constexpr wchar_t kProbe[] = L"crash_probe.exe";
constexpr wchar_t kFramelessProbe[] = L"crash_probe_frameless.exe";

using test_support::WaitUntil;

// Section titles from the product's catalogue, read while compiling, so that the test links
// none of the writers the catalogue names.
struct CatalogueTitles {
    std::array<std::u16string_view, crash::kSections.size()> titles{};
    std::size_t count = 0;
};

consteval CatalogueTitles TitlesOf(bool pluginsOnly) {
    CatalogueTitles found;
    for (const crash::ReportSection& section : crash::kSections) {
        if (!section.title.empty() && section.setting.on &&
            section.phase != crash::SectionPhase::Notes &&
            (!pluginsOnly || section.kind == crash::SectionKind::Plugin)) {
            found.titles[found.count++] = section.title;
        }
    }
    return found;
}

std::vector<std::string> Narrow(const CatalogueTitles& found) {
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < found.count; ++i) {
        std::string& title = titles.emplace_back();
        for (const char16_t c : found.titles[i]) {
            title += static_cast<char>(c); // the titles are ASCII
        }
    }
    return titles;
}

// The titles after the threads' sections, with which every report ends that has no notes of
// the reporter's.
const std::vector<std::string>& TitlesAfterTheThreads() {
    static constexpr CatalogueTitles kFound = TitlesOf(false);
    static const std::vector<std::string> titles = Narrow(kFound);
    return titles;
}

const std::vector<std::string>& PluginTitles() {
    static constexpr CatalogueTitles kFound = TitlesOf(true);
    static const std::vector<std::string> titles = Narrow(kFound);
    return titles;
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find("\r\n", start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 2;
    }
    return lines;
}

// The thread IDs the probe wrote: "main <id>", then one "failing <id>" per failing thread.
std::vector<std::string> IdsAfter(const std::string& output, std::string_view word) {
    std::vector<std::string> ids;
    for (const std::string& line : Lines(output)) {
        if (line.rfind(word, 0) == 0 && line.size() > word.size() + 1) {
            ids.push_back(line.substr(word.size() + 1));
        }
    }
    return ids;
}

std::string Unix(const std::string& text) { // the probe writes LF only
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// A thread's section title as the report writes it: "name ($id)", or "thread $id" without one.
std::string ThreadTitle(const std::string& name, const std::string& id) {
    return name.empty() ? "thread $" + id : name + " ($" + id + ")";
}

bool IsThreadTitle(const std::string& title) {
    return title.rfind("thread $", 0) == 0 ||
           (title.size() >= 5 && title.back() == ')' && title.find(" ($") != std::string::npos);
}

struct ProbeRun {
    std::string output; // what the probe wrote, LF turned into CR LF
    bool boxShown = false;
    bool savedBeforeClose = false;
    DWORD exitCode = 0;
    std::string mainId;
    std::vector<std::string> failingIds;
    std::string idleId;                // "thread" only
    bool named = false;                // "thread" only: the system named its threads
    std::optional<std::string> report; // the file's whole content
};

// A copy of the probe in `folder`, so that its bug report file lands there; empty on failure.
// Any build of it is copied under the probe's own name, which its box and report show.
std::wstring CopyProbeInto(const test_support::TempFolder& folder, const wchar_t* build = kProbe) {
    const std::wstring probe = folder.File(kProbe);
    return ::CopyFileW(test_support::SiblingPath(build).c_str(), probe.c_str(), FALSE)
               ? probe
               : std::wstring();
}

// The probe's exception box once `ready` holds for it; null when it never came or the probe
// ended first.
template <typename Ready> HWND WaitForBox(RunningProcess& process, Ready ready) {
    const DWORD processId = ::GetProcessId(process.process());
    HWND box = nullptr;
    WaitUntil(
        [&] {
            box = test_support::FindWindowOf(processId, std::wstring(kProbe));
            return (box != nullptr && ready(box)) || !process.IsRunning();
        },
        kStartMs);
    return box != nullptr && ready(box) ? box : nullptr;
}

HWND WaitForBox(RunningProcess& process) {
    return WaitForBox(process, [](HWND) { return true; });
}

HWND ButtonOf(HWND box) {
    for (HWND child : test_support::ChildrenOf(box)) {
        if (test_support::ClassOf(child) == L"Button") {
            return child;
        }
    }
    return nullptr;
}

// Runs the probe (`build` of it) in `folder` (copied there once), or in a folder of its own.
ProbeRun RunProbe(const std::wstring& mode, const test_support::TempFolder* shared = nullptr,
                  const wchar_t* build = kProbe) {
    ProbeRun run;
    test_support::TempFolder own;
    const test_support::TempFolder& folder = shared != nullptr ? *shared : own;
    const std::wstring probe = CopyProbeInto(folder, build);
    if (probe.empty()) {
        ADD_FAILURE() << "cannot copy the probe";
        return run;
    }
    RunningProcess process(L"\"" + probe + L"\" " + mode);
    if (!process.started()) {
        ADD_FAILURE() << "the probe did not start";
        return run;
    }
    const HWND box = WaitForBox(process);
    run.boxShown = box != nullptr;
    run.savedBeforeClose = test_support::ReadFileBytes(folder.File(L"bugreport.txt")).has_value();
    if (run.boxShown) {
        ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    }
    const test_support::RunResult result = process.Finish(kStartMs);
    run.exitCode = result.exitCode;
    const std::string output = Unix(result.output);
    run.output = output;
    const auto mains = IdsAfter(output, "main");
    run.mainId = mains.empty() ? std::string() : mains.front();
    run.failingIds = IdsAfter(output, "failing");
    const auto idle = IdsAfter(output, "idle");
    run.idleId = idle.empty() ? std::string() : idle.front();
    run.named = output.find("names 1") != std::string::npos;
    run.report = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
    return run;
}

// The header lines of a report in order, before any line that is not one.
std::vector<std::string> HeaderLabels(const std::vector<std::string>& lines) {
    std::vector<std::string> labels;
    for (const std::string& line : lines) {
        // A label, at least one blank, ": " in column 19; a section title of 19 characters has
        // its colon there too, but at the end of its line.
        const std::size_t colon = core::kHeaderLabelWidth;
        if (line.size() <= colon + 1 || line[colon] != ':' || line[colon - 1] != ' ' ||
            line[colon + 1] != ' ') {
            break;
        }
        std::string label = line.substr(0, core::kHeaderLabelWidth);
        labels.push_back(label.substr(0, label.find_last_not_of(' ') + 1));
    }
    return labels;
}

std::string HeaderValue(const std::string& report, std::string_view label) {
    const auto field = core::FindHeaderField(report, label);
    return field ? std::string(field->value) : std::string("<missing>");
}

// Section titles: lines ending in ':' after the header.
std::vector<std::string> SectionTitles(const std::vector<std::string>& lines, std::size_t from) {
    std::vector<std::string> titles;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line.back() == ':' && line[0] != ' ' && line.rfind(">>", 0) != 0) {
            titles.push_back(line.substr(0, line.size() - 1));
        }
    }
    return titles;
}

// The lines of the section titled `title`.
std::vector<std::string> SectionBody(const std::vector<std::string>& lines,
                                     const std::string& title) {
    std::vector<std::string> body;
    bool inside = false;
    for (const std::string& line : lines) {
        if (inside && !line.empty() && line.back() == ':' && line[0] != ' ' &&
            line.rfind(">>", 0) != 0) {
            break;
        }
        if (inside) {
            body.push_back(line);
        }
        inside = inside || line == title + ":";
    }
    return body;
}

const char* const kHeaderOrder[] = {
    "date/time",        "computer name",    "user name",          "registered owner",
    "operating system", "system language",  "system up time",     "program up time",
    "processors",       "physical memory",  "free disk space",    "display mode",
    "process id",       "allocated memory", "largest free block", "command line",
    "executable",       "exec. date/time",  "compiled with",      "reporter version",
    "callstack crc",    "exception number", "exception class",    "exception message",
};

// Each mode's expected first frame and the address its report gives: "mode\tname\taddress".
std::string gFirstFrames;

// One mode's run and its report (a fatal failure ends only this mode's checks).
void CheckMode(const crash_probe::Mode& mode) {
    const std::string modeName(mode.name, mode.name + wcslen(mode.name));
    const ProbeRun run = RunProbe(mode.name);
    if (run.output.find("no-handler") != std::string::npos) {
        // A C run-time without the invalid-parameter handler (Wine's msvcrt.dll has no
        // _set_invalid_parameter_handler): the checked function returns EINVAL instead.
        std::printf("%s: the C run-time calls no invalid-parameter handler here\n",
                    modeName.c_str());
        EXPECT_NE(run.output.find("returned 16"), std::string::npos) << run.output;
        EXPECT_FALSE(run.boxShown);
        EXPECT_EQ(run.exitCode, 0u);
        return;
    }
    ASSERT_EQ(run.output.find("no-ucrtbase"), std::string::npos) << "no ucrtbase.dll to call";
    EXPECT_EQ(run.boxShown, mode.box);
    EXPECT_EQ(run.exitCode, mode.exitCode);
    if (!mode.report) {
        std::printf("%s: the process ended before any handler ran, exit code %08lx\n",
                    modeName.c_str(), run.exitCode);
        EXPECT_EQ(run.failingIds.size(), 1u) << run.output;
        EXPECT_EQ(run.output.find("returned"), std::string::npos) << run.output;
        EXPECT_FALSE(run.report.has_value());
        return;
    }
    EXPECT_FALSE(run.savedBeforeClose);
    ASSERT_TRUE(run.report.has_value());
    const std::string& file = *run.report;

    // One report, followed by its blank line, with no blank line inside.
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file.rfind("date/time", 0), 0u);
    EXPECT_EQ(file.find("\r\n\r\n"), file.size() - 4);
    const std::string report = file.substr(0, file.size() - 4);
    const std::vector<std::string> lines = Lines(report);

    std::vector<std::string> labels = HeaderLabels(lines);
    std::vector<std::string> expected(std::begin(kHeaderOrder), std::end(kHeaderOrder));
    if (labels.size() > 8 && labels[8] == "processor") {
        expected[8] = "processor"; // a machine with one processor
    }
    if (mode.message == nullptr) {
        expected.pop_back();
    }
    if (mode.mayLack != nullptr &&
        std::find(labels.begin(), labels.end(), mode.mayLack) == labels.end()) {
        expected.erase(std::find(expected.begin(), expected.end(), mode.mayLack));
    }
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(HeaderValue(report, "executable"), "crash_probe.exe");
    EXPECT_EQ(HeaderValue(report, "exception number"), "1");
    EXPECT_EQ(HeaderValue(report, "exception class"), mode.exceptionClass);
    if (mode.message != nullptr) {
        EXPECT_NE(HeaderValue(report, "exception message").find(mode.message), std::string::npos)
            << HeaderValue(report, "exception message");
    }
    if (mode.memoryExhausted) {
        // Read before the reporter gave its reserve of address space back.
        EXPECT_GE(std::stoul(HeaderValue(report, "allocated memory")), 1000u);
        EXPECT_LT(std::stoul(HeaderValue(report, "largest free block")), 64u);
    }
    const std::string crc = HeaderValue(report, "callstack crc");
    EXPECT_EQ(crc.size(), 19u) << crc;
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos);
    EXPECT_NE(HeaderValue(report, "command line").find("crash_probe.exe\" " + modeName),
              std::string::npos);

    // The failing thread first, then the main thread when the failure was elsewhere.
    ASSERT_FALSE(run.failingIds.empty());
    ASSERT_FALSE(run.mainId.empty());
    std::vector<std::string> titles = SectionTitles(lines, labels.size());
    ASSERT_FALSE(titles.empty());
    std::vector<std::string> expectedTitles;
    if (mode.ownThread) {
        bool known = false;
        for (const std::string& id : run.failingIds) {
            known = known || titles[0] == ThreadTitle("", id) ||
                    titles[0] == ThreadTitle("probe worker", id);
        }
        EXPECT_TRUE(known) << titles[0];
        expectedTitles = {titles[0], "main thread ($" + run.mainId + ")"};
    } else {
        expectedTitles = {"main thread ($" + run.mainId + ")"};
    }
    // Then every other thread (ListThreads), whatever the system runs besides the probe's.
    for (std::size_t i = expectedTitles.size(); i < titles.size(); ++i) {
        const std::string& title = titles[i];
        if (!IsThreadTitle(title)) {
            break;
        }
        expectedTitles.push_back(title);
    }
    expectedTitles.insert(expectedTitles.end(), TitlesAfterTheThreads().begin(),
                          TitlesAfterTheThreads().end());
    EXPECT_EQ(titles, expectedTitles);

    // The failure's place is the same everywhere: the first frame, eip, the message's address
    // and the disassembly's marked line.
    const std::vector<std::string> stack = SectionBody(lines, titles[0]);
    ASSERT_FALSE(stack.empty());
    const std::string failureAddress = stack[0].substr(2, 8);
    // With the heap corrupt the names may be lost; crash_probe_frames_reference then names the
    // first frame's address with addr2line.
    if (std::find(stack.begin(), stack.end(),
                  ">> error while reading the symbols: access violation") == stack.end()) {
        EXPECT_NE(stack[0].find(mode.firstFrame), std::string::npos) << report;
    }
    gFirstFrames += modeName + "\t" + mode.firstFrame + "\t" + failureAddress + "\n";
    std::string lowerAddress = failureAddress; // as the disassembly writes it
    std::transform(lowerAddress.begin(), lowerAddress.end(), lowerAddress.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> markedLines;
    for (const std::string& line : SectionBody(lines, "disassembling")) {
        if (line.rfind(">", 0) == 0 && line.rfind(">>", 0) != 0) {
            markedLines.push_back(line);
        }
    }
    ASSERT_EQ(markedLines.size(), 1u) << report;
    EXPECT_EQ(markedLines[0].rfind(">" + lowerAddress, 0), 0u) << markedLines[0];
    if (mode.runTime) {
        EXPECT_NE(HeaderValue(report, "exception message").find(failureAddress), std::string::npos);
        EXPECT_NE(markedLines[0].find("call "), std::string::npos) << markedLines[0];
    }
    if (mode.ownThread) {
        EXPECT_FALSE(SectionBody(lines, expectedTitles[1]).empty());
    }
    const std::vector<std::string> registers = SectionBody(lines, "cpu registers");
    ASSERT_EQ(registers.size(), mode.runTime ? 4u : 3u) << report;
    EXPECT_EQ(registers[2].rfind("eip = " + failureAddress, 0), 0u) << registers[2];
    if (mode.runTime) {
        EXPECT_EQ(registers[3].rfind(mode.registersNote, 0), 0u) << registers[3];
    }
    const std::vector<std::string> dump = SectionBody(lines, "stack dump");
    EXPECT_GE(dump.size(), 1u);
    EXPECT_LE(dump.size(), 20u);
    const std::vector<std::string> modules = SectionBody(lines, "modules");
    ASSERT_FALSE(modules.empty());
    if (mode.modulesLine != nullptr) {
        EXPECT_EQ(modules, std::vector<std::string>{mode.modulesLine});
    } else {
        EXPECT_EQ(modules[0].find(">> error"), std::string::npos) << modules[0];
    }
}

// CRASH_PROBE_MODES (a comma-separated list) narrows the run to some modes while debugging.
bool Selected(const wchar_t* mode) {
    wchar_t list[512] = {};
    if (::GetEnvironmentVariableW(L"CRASH_PROBE_MODES", list, 512) == 0) {
        return true;
    }
    const std::wstring modes = L"," + std::wstring(list) + L",";
    return modes.find(L"," + std::wstring(mode) + L",") != std::wstring::npos;
}

TEST(CrashProbe, EveryModeEndsAsItsTableRowSays) {
    gFirstFrames.clear();
    std::size_t run = 0;
    for (const crash_probe::Mode& mode : crash_probe::kModes) {
        if (mode.check != crash_probe::Check::kWhole || !Selected(mode.name)) {
            continue;
        }
        ++run;
        SCOPED_TRACE(std::string(mode.name, mode.name + wcslen(mode.name)));
        CheckMode(mode);
    }
    EXPECT_GT(run, 0u) << "CRASH_PROBE_MODES names no mode";
    // For crash_probe_frames_reference: each mode's first frame against addr2line.
    EXPECT_TRUE(test_support::WriteFileBytes(
        test_support::SiblingPath(L"crash_probe_first_frames.txt"), gFirstFrames));
}

TEST(CrashProbe, TheFailingThreadsStackIsWalkedThroughTheProbesFrames) {
    // read: ReadNull, called from wWinMain, called from the run-time's start-up: at least three
    // frames in the probe before the walk reaches the system's frames.
    const ProbeRun run = RunProbe(L"read");
    ASSERT_TRUE(run.report.has_value());
    const std::vector<std::string> lines = Lines(*run.report);
    const std::vector<std::string> stack = SectionBody(lines, "main thread ($" + run.mainId + ")");
    std::size_t inProbe = 0;
    for (const std::string& line : stack) {
        inProbe += line.find(" crash_probe.exe") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(inProbe, 3u);
    // The second frame is a return address into wWinMain, so both differ.
    ASSERT_GE(stack.size(), 2u);
    EXPECT_NE(stack[0].substr(0, 10), stack[1].substr(0, 10));
}

// Whether the call-stack line names `function` as its function: the line ends with it, after
// the blank before the function column or a qualifier ("(anonymous namespace)::").
bool NamesFunction(const std::string& line, const std::string& function) {
    return line.size() > function.size() && line.ends_with(function) &&
           (line[line.size() - function.size() - 1] == ' ' ||
            line[line.size() - function.size() - 1] == ':');
}

struct ChainCase {
    const wchar_t* mode;
    bool idleThread; // the "thread" mode's idle thread, else the main thread
    // The thread's entries, innermost first, up to the last one listed; "~" before a name
    // marks a function inlined at the address of the entry after it.
    std::vector<std::string> chain;
};

TEST(CrashProbe, TheWalkFindsEveryCallerWhateverTheFramesLookLike) {
    const ChainCase cases[] = {
        // A call through a bad pointer: the return address at esp gives ExecuteData.
        {L"execute", false, {"(no module)", "ExecuteData()", "wWinMain"}},
        {L"frameless-leaf", false, {"FramelessLeaf(int)", "CallFramelessLeaf()", "wWinMain"}},
        {L"frameless-caller", false, {"FramedFault(int)", "FramelessCaller()", "wWinMain"}},
        {L"inline", false, {"~WriteThrough", "CallInlinedWrite()", "wWinMain"}},
        // Waiting in Sleep: the system's frames between the system call and the program's
        // function, walked by the call-frame information of Wine's DLLs, whose Sleep (in
        // kernelbase.dll) calls NtDelayExecution itself.
        {L"thread", true, {"NtDelayExecution", "Sleep", "~WaitForever", "IdleThread(void*)"}},
        {L"thread",
         false,
         {"NtDelayExecution", "Sleep", "~WaitForever", "StartFailingThreads(int, bool)",
          "wWinMain"}},
    };
    // The probe as built, and built without any frame pointer.
    for (const wchar_t* build : {kProbe, kFramelessProbe}) {
        const std::wstring buildName(build, build + wcslen(build) - 4); // less ".exe"
        SCOPED_TRACE(std::string(buildName.begin(), buildName.end()));
        std::map<std::wstring, ProbeRun> runs; // one run of "thread" for both of its threads
        for (const ChainCase& c : cases) {
            const std::string modeName(c.mode, c.mode + wcslen(c.mode));
            SCOPED_TRACE(modeName + (c.idleThread ? " (idle thread)" : ""));
            if (runs.count(c.mode) == 0) {
                runs[c.mode] = RunProbe(c.mode, nullptr, build);
            }
            const ProbeRun& run = runs[c.mode];
            ASSERT_TRUE(run.report.has_value());
            const std::string title = c.idleThread
                                          ? ThreadTitle(run.named ? "probe idle" : "", run.idleId)
                                          : ThreadTitle("main thread", run.mainId);
            const std::vector<std::string> stack = SectionBody(Lines(*run.report), title);
            std::string listing;
            for (const std::string& line : stack) {
                listing += line + "\n";
            }
            SCOPED_TRACE(listing);
            ASSERT_GE(stack.size(), c.chain.size());
            for (std::size_t i = 0; i < c.chain.size(); ++i) {
                const bool inlined = c.chain[i].starts_with("~");
                EXPECT_TRUE(NamesFunction(stack[i], c.chain[i].substr(inlined ? 1 : 0)))
                    << i << ": " << c.chain[i];
                // An inlined function's entry has the address of the entry after it; a caller's
                // differs (a return address).
                if (i + 1 < c.chain.size()) {
                    EXPECT_EQ(stack[i].substr(0, 10) == stack[i + 1].substr(0, 10), inlined) << i;
                }
            }
            // For crash_probe_frames_reference, which checks the probe's frames against
            // addr2line.
            EXPECT_TRUE(test_support::WriteFileBytes(
                test_support::SiblingPath(buildName + L"_chain_" + std::wstring(c.mode) + L".txt"),
                *run.report));
        }
    }
}

// The 1-based number of the first line of the probe's source that holds `text` after the line
// holding `after`; 0 when there is none. The source is the reference for the report's lines.
unsigned SourceLine(std::string_view text, std::string_view after) {
    const auto source = test_support::ReadFileBytes(L"Z:" + std::wstring(INSUR_PROBE_SOURCE));
    if (!source) {
        ADD_FAILURE() << "cannot read the probe's source";
        return 0;
    }
    const std::vector<std::string> lines = Lines(Unix(*source));
    bool seen = after.empty();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (seen && lines[i].find(text) != std::string::npos) {
            return static_cast<unsigned>(i + 1);
        }
        seen = seen || lines[i].find(after) != std::string::npos;
    }
    return 0;
}

// The call-stack line of `body` that names `function`, or empty.
std::string FrameOf(const std::vector<std::string>& body, std::string_view function) {
    for (const std::string& line : body) {
        if (line.find(function) != std::string::npos) {
            return line;
        }
    }
    return {};
}

// "main.cpp   42 +3" in a frame line: the unit, the line and a distance from the function's
// first line (negative for a line of a function inlined into it).
bool HasUnitAndLine(const std::string& frame, unsigned line) {
    const std::string number = std::to_string(line);
    const std::size_t unit = frame.find("main.cpp ");
    return line != 0 && unit != std::string::npos &&
           (frame.find(" " + number + " +", unit) != std::string::npos ||
            frame.find(" " + number + " -", unit) != std::string::npos);
}

TEST(CrashProbe, AWorkerThreadsFailureListsEveryThreadWithNamesAndLines) {
    const ProbeRun run = RunProbe(L"thread");
    ASSERT_TRUE(run.report.has_value());
    ASSERT_EQ(run.failingIds.size(), 1u);
    ASSERT_FALSE(run.idleId.empty());
    const std::string& report = *run.report;
    const std::vector<std::string> lines = Lines(report);
    const std::vector<std::string> titles = SectionTitles(lines, HeaderLabels(lines).size());
    const std::string worker = run.named ? "probe worker" : "";
    const std::string idle = run.named ? "probe idle" : "";
    ASSERT_GE(titles.size(), 3u) << report;
    EXPECT_EQ(titles[0], ThreadTitle(worker, run.failingIds[0])) << report;
    EXPECT_EQ(titles[1], "main thread ($" + run.mainId + ")");
    const std::string idleTitle = ThreadTitle(idle, run.idleId);
    const auto idleAt = std::find(titles.begin(), titles.end(), idleTitle);
    ASSERT_NE(idleAt, titles.end()) << report;
    EXPECT_LT(idleAt - titles.begin(),
              std::find(titles.begin(), titles.end(), "modules") - titles.begin());
    // No thread twice, and none of the reporter's own: each title is a thread the probe has or
    // one the system runs for it, and the failing and main threads have one section each.
    for (const std::string& title : titles) {
        EXPECT_EQ(std::count(titles.begin(), titles.end(), title), 1) << title;
    }
    for (const char* routine : {"HandlerThread", "ComposerThread", "PluginsThread"}) {
        EXPECT_EQ(report.find(routine), std::string::npos) << routine << " in\n" << report;
    }

    // The failing thread: ReadNull at the null read, called from FailingThread.
    const std::vector<std::string> failing = SectionBody(lines, titles[0]);
    const std::string readNull = FrameOf(failing, "ReadNull()");
    const std::string caller = FrameOf(failing, "FailingThread(void*)");
    EXPECT_TRUE(HasUnitAndLine(
        readNull, SourceLine("*static_cast<volatile int*>(nullptr)", "void ReadNull()")))
        << readNull;
    EXPECT_TRUE(HasUnitAndLine(caller, SourceLine("ReadNull();", "DWORD WINAPI FailingThread")))
        << caller;
    EXPECT_EQ(failing.front(), readNull) << "the failing frame comes first";
    // The main thread waits in the probe's code: in WaitForever, inlined into its caller at the
    // call's line. The idle thread waits in its own function.
    const std::vector<std::string> main = SectionBody(lines, titles[1]);
    EXPECT_TRUE(HasUnitAndLine(FrameOf(main, "WaitForever"),
                               SourceLine("::Sleep(INFINITE);", "void WaitForever()")))
        << report;
    EXPECT_TRUE(HasUnitAndLine(FrameOf(main, "StartFailingThreads(int, bool)"),
                               SourceLine("WaitForever();", "void StartFailingThreads(")))
        << report;
    EXPECT_NE(FrameOf(main, "wWinMain"), "") << report;
    EXPECT_NE(FrameOf(SectionBody(lines, idleTitle), "IdleThread(void*)"), "") << report;

    // The disassembly of ReadNull, with the null read marked.
    const std::vector<std::string> code = SectionBody(lines, "disassembling");
    const std::string failureLine = FrameOf(code, ">");
    ASSERT_FALSE(failureLine.empty()) << report;
    EXPECT_EQ(failureLine.rfind(">", 0), 0u);
    EXPECT_NE(failureLine.find("  mov "), std::string::npos) << failureLine;
    // For crash_probe_frames_reference, which checks every frame against addr2line.
    EXPECT_TRUE(test_support::WriteFileBytes(
        test_support::SiblingPath(L"crash_probe_worker_report.txt"), report));
    std::printf("--- sample report of a worker thread's failure ---\n%s\n---\n", report.c_str());
}

// The "count" lines of the reports in a bug report file, one entry per report ("" for none).
std::vector<std::string> Counts(const std::string& file) {
    std::vector<std::string> counts;
    std::size_t start = 0;
    while (start < file.size()) {
        const std::size_t end = file.find("\r\n\r\n", start);
        const std::string report = file.substr(start, end - start);
        const auto count = core::FindHeaderField(report, "count");
        counts.push_back(count ? std::string(count->value) : std::string());
        if (end == std::string::npos) {
            break;
        }
        start = end + 4;
    }
    return counts;
}

TEST(CrashProbe, RepeatedFailuresMergeWithACountAndOtherCallPathsDoNot) {
    test_support::TempFolder same;
    const std::vector<std::vector<std::string>> expected = {{""}, {"2"}, {"3"}};
    for (const auto& counts : expected) {
        SCOPED_TRACE("run " + std::to_string(&counts - expected.data() + 1));
        const ProbeRun run = RunProbe(L"read", &same);
        ASSERT_TRUE(run.report.has_value());
        EXPECT_EQ(Counts(*run.report), counts) << *run.report;
    }

    // The same failing instruction, reached from two different functions.
    test_support::TempFolder paths;
    const ProbeRun first = RunProbe(L"path-a", &paths);
    const ProbeRun second = RunProbe(L"path-b", &paths);
    ASSERT_TRUE(second.report.has_value());
    EXPECT_EQ(Counts(*second.report), (std::vector<std::string>{"", ""})) << *second.report;
    const std::string crcA = HeaderValue(*first.report, "callstack crc");
    const std::string reportB =
        second.report->substr(second.report->rfind("\r\n\r\ndate/time") + 4);
    const std::string crcB = HeaderValue(reportB, "callstack crc");
    EXPECT_EQ(crcA.substr(0, 9), crcB.substr(0, 9)) << "the same failure location";
    EXPECT_NE(crcA, crcB);
    EXPECT_NE(FrameOf(Lines(reportB), "ViaSecondPath()"), "") << reportB;

    // C++ exceptions thrown in two places below one caller are two failures; the same throw
    // again is a repeat.
    test_support::TempFolder throws;
    const ProbeRun throwA = RunProbe(L"throw-a", &throws);
    const ProbeRun throwB = RunProbe(L"throw-b", &throws);
    ASSERT_TRUE(throwA.report.has_value());
    ASSERT_TRUE(throwB.report.has_value());
    EXPECT_EQ(Counts(*throwB.report), (std::vector<std::string>{"", ""})) << *throwB.report;
    const std::string reportThrowB =
        throwB.report->substr(throwB.report->rfind("\r\n\r\ndate/time") + 4);
    EXPECT_NE(HeaderValue(*throwA.report, "callstack crc").substr(0, 9),
              HeaderValue(reportThrowB, "callstack crc").substr(0, 9))
        << "two failure locations";
    const ProbeRun againA = RunProbe(L"throw-a", &throws);
    ASSERT_TRUE(againA.report.has_value());
    EXPECT_EQ(Counts(*againA.report), (std::vector<std::string>{"", "2"})) << *againA.report;
}

// The failures a bug report file counts: each report's count, 1 where it has none.
int FailuresCounted(const std::optional<std::string>& file) {
    int failures = 0;
    for (const std::string& count : file ? Counts(*file) : std::vector<std::string>{}) {
        failures += count.empty() ? 1 : std::stoi(count);
    }
    return failures;
}

TEST(CrashProbe, InstancesFailingAndClosingAtOnceKeepEveryReport) {
    // A bad release fails in many instances at once, and their saves overlap.
    constexpr int kInstances = 16;
    test_support::TempFolder folder;
    // A name of its own, so that its application-data folder, the second place, is this test's.
    const std::wstring name = L"turns-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring probe = folder.File(name + L".exe");
    ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(kProbe).c_str(), probe.c_str(), FALSE));
    wchar_t appData[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(
        ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)));
    const std::wstring secondFolder = std::wstring(appData) + L"\\" + name;
    const std::wstring secondPlace = secondFolder + L"\\bugreport.txt";

    std::vector<std::unique_ptr<RunningProcess>> probes;
    std::vector<HWND> boxes;
    for (int i = 0; i < kInstances; ++i) {
        probes.push_back(std::make_unique<RunningProcess>(L"\"" + probe + L"\" read"));
        ASSERT_TRUE(probes.back()->started());
    }
    for (const auto& process : probes) {
        const DWORD processId = ::GetProcessId(process->process());
        HWND box = nullptr;
        WaitUntil(
            [&] {
                box = test_support::FindWindowOf(processId, name + L".exe");
                return box != nullptr || !process->IsRunning();
            },
            kStartMs);
        ASSERT_NE(box, nullptr);
        boxes.push_back(box);
    }
    for (const HWND box : boxes) {
        ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    }
    for (const auto& process : probes) {
        EXPECT_EQ(process->Finish(kStartMs).exitCode, 1u);
    }
    const std::optional<std::string> first =
        test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
    const std::optional<std::string> second = test_support::ReadFileBytes(secondPlace);
    ::DeleteFileW(secondPlace.c_str());
    ::RemoveDirectoryW(secondFolder.c_str());
    EXPECT_EQ(FailuresCounted(first) + FailuresCounted(second), kInstances)
        << "beside the probe:\n"
        << first.value_or("") << "\nin application data:\n"
        << second.value_or("");
    // Saves that wait their turn all land beside the executable, as one counted report.
    EXPECT_EQ(FailuresCounted(first), kInstances);
    std::printf("%d failures: %d counted beside the probe, %d in application data\n", kInstances,
                FailuresCounted(first), FailuresCounted(second));
}

TEST(CrashProbe, AReporterThatCannotCreateItsEventsLeavesTheProgramRunning) {
    const ProbeRun run = RunProbe(L"no-events");
    EXPECT_NE(run.output.find("installed"), std::string::npos) << run.output;
    EXPECT_FALSE(run.boxShown) << "a box for no failure";
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_FALSE(run.report.has_value());
}

// A way of closing the box, as the user does it.
struct CloseWay {
    const char* name;
    void (*close)(HWND box);
};

const CloseWay kCloseWays[] = {
    {"click on the button",
     [](HWND box) { test_support::ClickAt(test_support::CenterOf(ButtonOf(box))); }},
    {"Esc", [](HWND) { test_support::SendKeys({VK_ESCAPE}); }},
    {"click on the close box",
     [](HWND box) {
         const std::optional<POINT> closeBox = test_support::CloseBoxOf(box);
         ASSERT_TRUE(closeBox) << "no close box on the frame";
         test_support::ClickAt(*closeBox);
     }},
    {"Alt+F4",
     [](HWND) {
         test_support::SendKeys({VK_MENU, VK_F4});
     }},
};

TEST(CrashProbe, EveryWayOfClosingTheBoxSavesTheReportAndExitsWithOne) {
    for (const CloseWay& way : kCloseWays) {
        SCOPED_TRACE(way.name);
        test_support::TempFolder folder;
        const std::wstring probe = CopyProbeInto(folder);
        ASSERT_FALSE(probe.empty());
        RunningProcess process(L"\"" + probe + L"\" read");
        ASSERT_TRUE(process.started());
        const HWND box = WaitForBox(process, [](HWND window) {
            return ::GetForegroundWindow() == window &&
                   test_support::FocusIn(window) == ButtonOf(window);
        });
        ASSERT_NE(box, nullptr) << "no box in front with the focus on its button";

        if (way.close == kCloseWays[0].close) {
            // Ctrl+C first: the report as far as computed goes to the clipboard.
            test_support::ClearClipboard();
            test_support::SendKeys({VK_CONTROL, 'C'});
            std::optional<std::wstring> copied;
            EXPECT_TRUE(WaitUntil(
                [&] { return (copied = test_support::ClipboardText()).has_value(); }, 5000));
            EXPECT_EQ(copied.value_or(L"").rfind(L"date/time", 0), 0u);
            EXPECT_NE(copied.value_or(L"").find(L"exception class    : access violation"),
                      std::wstring::npos);
        }
        way.close(box);
        const test_support::RunResult result = process.Finish(kStartMs);
        EXPECT_EQ(result.exitCode, 1u);
        const auto file = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->rfind("date/time", 0), 0u);
        EXPECT_EQ(file->find("\r\n\r\n"), file->size() - 4);
    }
}

TEST(CrashProbe, TheBoxRunsWithoutAnInputMethodOrItsWindow) {
    // Nothing is typed into the box: its thread turns the input method off, which would make a
    // window of its own and load ole32 when the box is activated, before the box answers.
    test_support::TempFolder folder;
    const std::wstring probe = CopyProbeInto(folder);
    ASSERT_FALSE(probe.empty());
    RunningProcess process(L"\"" + probe + L"\" read");
    ASSERT_TRUE(process.started());
    const HWND box =
        WaitForBox(process, [](HWND window) { return ::GetForegroundWindow() == window; });
    ASSERT_NE(box, nullptr) << "no box in front";
    const std::vector<std::wstring> classes =
        test_support::TopLevelClassesOf(::GetProcessId(process.process()));
    EXPECT_NE(std::find(classes.begin(), classes.end(), L"InsurExceptionBox"), classes.end());
    EXPECT_EQ(std::find(classes.begin(), classes.end(), L"IME"), classes.end());
    ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    EXPECT_EQ(process.Finish(kStartMs).exitCode, 1u);
}

TEST(CrashProbe, AfterMemoryRanOutTheBoxFillsInItsReportOnScreenAndStillCloses) {
    // The plug-ins start once the box is on screen, so their sections come into a visible box,
    // when the system has little memory or a damaged heap left for the edit control's changes.
    for (const wchar_t* mode : {L"heap-exhaustion", L"heap-corruption"}) {
        if (!Selected(mode)) {
            continue;
        }
        SCOPED_TRACE(test_support::ToUtf8(mode));
        test_support::TempFolder folder;
        const std::wstring probe = CopyProbeInto(folder);
        ASSERT_FALSE(probe.empty());
        RunningProcess process(L"\"" + probe + L"\" " + mode);
        ASSERT_TRUE(process.started());
        std::wstring shown;
        const HWND box = WaitForBox(process, [&](HWND window) {
            for (HWND child : test_support::ChildrenOf(window)) {
                if (test_support::ClassOf(child) == L"Edit") {
                    shown = test_support::TextOf(child);
                }
            }
            return shown.find(L"\r\nhardware:\r\n") != std::wstring::npos &&
                   shown.find(L"will be calculated soon") == std::wstring::npos;
        });
        ASSERT_NE(box, nullptr) << "no box with the whole report; it showed:\n"
                                << test_support::ToUtf8(shown);
        ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
        EXPECT_EQ(process.Finish(kStartMs).exitCode, 1u);
        const auto file = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(*file, test_support::ToUtf8(shown) + "\r\n\r\n")
            << "the box shows the report as saved";
    }
}

TEST(CrashProbe, WhereNoBoxCanBeShownTheWholeReportIsSavedInItsOrder) {
    test_support::TempFolder folder;
    const std::wstring probe = CopyProbeInto(folder);
    ASSERT_FALSE(probe.empty());
    RunningProcess process(L"\"" + probe + L"\" no-box");
    ASSERT_TRUE(process.started());
    // Nobody closes a box here: the report is saved without one.
    const test_support::RunResult result = process.Finish(kStartMs);
    ASSERT_NE(Unix(result.output).find("refused 1\r\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.exitCode, 1u);
    const auto file = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->find("will be calculated soon"), std::string::npos) << *file;
    const std::vector<std::string> lines = Lines(*file);
    const std::vector<std::string> titles = SectionTitles(lines, HeaderLabels(lines).size());
    const std::vector<std::string>& after = TitlesAfterTheThreads();
    ASSERT_GE(titles.size(), after.size() + 1) << *file;
    EXPECT_EQ(titles.front(), "main thread ($" + IdsAfter(Unix(result.output), "main").at(0) + ")");
    const std::vector<std::string> last(titles.end() - after.size(), titles.end());
    EXPECT_EQ(last, after);
    for (const std::string& plugin : PluginTitles()) {
        SCOPED_TRACE(plugin);
        const std::vector<std::string> body = SectionBody(lines, plugin);
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body[0].rfind(">>", 0), std::string::npos) << body[0];
    }
}

TEST(CrashProbe, AReportThatNeverCompletesIsSavedAsFarAsItGoesOnceItsTimeRunsOut) {
    // A plug-in that never returns, which holds up its own section only; and two failures at
    // different places whose thread holds the C run-time's heap lock for ever, so that nothing
    // that allocates ever completes. The three run at once, as each waits out the report's time
    // limit (30 s).
    test_support::TempFolder hanging, locked;
    const std::wstring hangingProbe = CopyProbeInto(hanging);
    const std::wstring lockedProbe = CopyProbeInto(locked);
    ASSERT_FALSE(hangingProbe.empty());
    ASSERT_FALSE(lockedProbe.empty());
    RunningProcess hangingRun(L"\"" + hangingProbe + L"\" hanging-routine");
    RunningProcess lockedRead(L"\"" + lockedProbe + L"\" heap-locked-read");
    ASSERT_TRUE(hangingRun.started());
    ASSERT_TRUE(lockedRead.started());
    HWND box = WaitForBox(hangingRun);
    ASSERT_NE(box, nullptr);
    ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    box = WaitForBox(lockedRead);
    ASSERT_NE(box, nullptr);
    ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    // The second locked failure saves a few seconds after the first, into the same file.
    ::Sleep(3000);
    RunningProcess lockedWrite(L"\"" + lockedProbe + L"\" heap-locked-write");
    ASSERT_TRUE(lockedWrite.started());
    box = WaitForBox(lockedWrite);
    ASSERT_NE(box, nullptr);
    ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);

    // The wait for the report is bounded, so each process ends and saves what it has.
    EXPECT_EQ(hangingRun.Finish(60000).exitCode, 1u);
    const auto file = test_support::ReadFileBytes(hanging.File(L"bugreport.txt"));
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(file->find("modules:\r\n>> will be calculated soon\r\n"), std::string::npos);
    EXPECT_NE(file->find("crash reporter:\r\n>> the report was still incomplete"),
              std::string::npos);
    // The plug-ins after the hanging one were computed beside it.
    const std::vector<std::string> hangingLines = Lines(*file);
    for (const char* plugin : {"processes", "hardware"}) {
        SCOPED_TRACE(plugin);
        const std::vector<std::string> body = SectionBody(hangingLines, plugin);
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body[0].rfind(">>", 0), std::string::npos) << body[0];
    }
    EXPECT_NE(file->find("cpu registers:\r\neax"), std::string::npos) << "the rest is complete";
    EXPECT_NE(file->find("callstack crc      : $"), std::string::npos) << "so repeats still merge";

    // What needs only the captured failure is there although the stacks never completed, and
    // the two failures stay two reports.
    EXPECT_EQ(lockedRead.Finish(60000).exitCode, 1u);
    EXPECT_EQ(lockedWrite.Finish(60000).exitCode, 1u);
    const auto lockedFile = test_support::ReadFileBytes(locked.File(L"bugreport.txt"));
    ASSERT_TRUE(lockedFile.has_value());
    EXPECT_EQ(Counts(*lockedFile), (std::vector<std::string>{"", ""})) << *lockedFile;
    std::size_t start = 0;
    for (const char* access : {"Read of address 00000000.", "Write of address 00000010."}) {
        SCOPED_TRACE(access);
        const std::size_t end = lockedFile->find("\r\n\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string report = lockedFile->substr(start, end - start);
        start = end + 4;
        EXPECT_NE(HeaderValue(report, "exception message").find(access), std::string::npos);
        const std::string crc = HeaderValue(report, "callstack crc");
        EXPECT_EQ(crc.size(), 19u) << crc;
        EXPECT_EQ(crc[0], '$') << crc;
        const std::vector<std::string> lines = Lines(report);
        EXPECT_EQ(SectionBody(lines, "cpu registers").size(), 3u) << report;
        EXPECT_FALSE(SectionBody(lines, "stack dump").empty()) << report;
        EXPECT_NE(SectionBody(lines, "stack dump")[0], ">> will be calculated soon") << report;
    }
}

// Where the report's threads cannot start, another does their work: the handler all but the
// plug-ins when no thread starts, the composing thread the plug-ins when theirs cannot.
TEST(CrashProbe, WhereTheReportsThreadsCannotStartAnotherDoesTheirWork) {
    const struct {
        const char* name;
        const wchar_t* mode;
        bool pluginsRun;
    } cases[] = {
        {"no thread starts", L"no-threads", false},
        {"only the composing thread starts", L"one-thread", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ProbeRun run = RunProbe(row.mode);
        EXPECT_TRUE(run.boxShown);
        EXPECT_EQ(run.exitCode, 1u);
        ASSERT_TRUE(run.report.has_value()) << run.output;
        const std::string& report = *run.report;
        const std::vector<std::string> lines = Lines(report);
        EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << report;
        EXPECT_EQ(HeaderValue(report, "callstack crc").size(), 19u) << report;
        EXPECT_EQ(SectionBody(lines, "cpu registers").size(), 3u) << report;
        EXPECT_NE(report.find("ReadNull()"), std::string::npos) << "the failing thread's stack";
        for (const std::string& plugin : PluginTitles()) {
            SCOPED_TRACE(plugin);
            const std::vector<std::string> body = SectionBody(lines, plugin);
            if (!row.pluginsRun) {
                EXPECT_EQ(body, std::vector<std::string>{">> not run: no thread could be started "
                                                         "for the report plug-ins"});
                continue;
            }
            ASSERT_FALSE(body.empty());
            EXPECT_EQ(body[0].rfind(">>", 0), std::string::npos) << body[0];
        }
        EXPECT_TRUE(SectionBody(lines, "crash reporter").empty()) << report;
    }
}

// A failure inside a DLL's entry point leaves the loader's lock taken for ever, which every new
// thread, DLL and first window waits for: the failing thread gives it up, and the report is
// whole, plug-ins and display mode included, and says why.
TEST(CrashProbe, AFailingThreadThatHoldsTheLoaderLockGivesItUpForTheWholeReport) {
    const ProbeRun run = RunProbe(L"loader-lock");
    EXPECT_TRUE(run.boxShown);
    EXPECT_EQ(run.exitCode, 1u);
    ASSERT_TRUE(run.report.has_value()) << run.output;
    const std::string& report = *run.report;
    const std::vector<std::string> lines = Lines(report);
    EXPECT_FALSE(HeaderValue(report, "display mode").empty()) << report;
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << report;
    EXPECT_NE(report.find("ReadNull()"), std::string::npos) << "the failing thread's stack";
    for (const std::string& plugin : PluginTitles()) {
        const std::vector<std::string> body = SectionBody(lines, plugin);
        ASSERT_FALSE(body.empty()) << plugin;
        EXPECT_NE(body[0].substr(0, 3), ">> ") << plugin << ": " << body[0];
    }
    const std::vector<std::string> reporter = SectionBody(lines, "crash reporter");
    EXPECT_EQ(reporter.empty() ? std::string() : reporter[0],
              ">> the failing thread held the loader lock; it was given up for the report and the "
              "exception box")
        << report;
}

// Failures while the loader or the process heap is held for ever, by another thread or by the
// failing one: the reporter's threads cannot start there, so the failing thread handles its
// failure itself, leaves out what needs the loader, and the process ends within seconds with
// its report saved; and where the handler thread runs but its box never comes, the failing
// thread saves the report as far as it goes. Under Wine no box can be shown in any of them (where
// the failing thread holds the heap's lock, the handler thread's start takes the loader's lock and
// then waits for the heap); the rows say so, and the rest of the check holds with a box too.
TEST(CrashProbe, AFailureWhileTheLoaderOrTheHeapIsHeldIsSavedWithinSeconds) {
    constexpr ULONGLONG kBoundMs = 10000; // from the probe's start, with Wine's own start-up
    std::size_t checked = 0;
    for (const crash_probe::Mode& row : crash_probe::kModes) {
        if (row.check != crash_probe::Check::kHeld) {
            continue;
        }
        ++checked;
        SCOPED_TRACE(testing::Message() << std::string(row.name, row.name + wcslen(row.name)));
        const ULONGLONG started = ::GetTickCount64();
        test_support::TempFolder folder;
        ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"hanging_attach.dll").c_str(),
                                folder.File(L"hanging_attach.dll").c_str(), FALSE));
        const ProbeRun run = RunProbe(row.name, &folder);
        const ULONGLONG took = ::GetTickCount64() - started;
        EXPECT_EQ(run.output.find("unavailable"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("returned"), std::string::npos) << run.output;
        EXPECT_EQ(run.boxShown, row.box);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_LT(took, kBoundMs);
        ASSERT_TRUE(run.report.has_value()) << run.output;
        const std::string& report = *run.report;
        EXPECT_EQ(Counts(report), std::vector<std::string>{""}) << report;
        const std::vector<std::string> lines = Lines(report);
        EXPECT_EQ(HeaderValue(report, "exception class"), row.exceptionClass);
        EXPECT_EQ(HeaderValue(report, "callstack crc").size(), 19u) << report;
        const std::vector<std::string> stack =
            SectionBody(lines, "main thread ($" + run.mainId + ")");
        ASSERT_FALSE(stack.empty()) << report;
        EXPECT_NE(stack[0].find(row.firstFrame), std::string::npos) << report;
        EXPECT_EQ(SectionBody(lines, "cpu registers").size(), 3u) << report;
        EXPECT_FALSE(SectionBody(lines, "stack dump").empty()) << report;
        const std::vector<std::string> reporter = SectionBody(lines, "crash reporter");
        bool noted = false;
        for (const std::string& line : reporter) {
            noted = noted || line.find(row.reporterNote) != std::string::npos;
        }
        EXPECT_TRUE(noted) << report;
    }
    EXPECT_GT(checked, 0u) << "no row of this kind";
}

// A global constructor of the program fails before wWinMain: the reporter, installed from the
// first of them, takes it over like any failure.
TEST(CrashProbe, AFailingGlobalConstructorIsReported) {
    const ProbeRun run = RunProbe(L"constructor");
    EXPECT_EQ(run.output.find("main "), std::string::npos) << "wWinMain never ran";
    EXPECT_TRUE(run.boxShown);
    EXPECT_EQ(run.exitCode, 1u);
    ASSERT_TRUE(run.report.has_value()) << run.output;
    const std::string& report = *run.report;
    ASSERT_EQ(run.failingIds.size(), 2u) << run.output; // the constructor's line and ReadNull's
    const std::vector<std::string> stack =
        SectionBody(Lines(report), "main thread ($" + run.failingIds[0] + ")");
    ASSERT_GE(stack.size(), 2u) << report;
    EXPECT_NE(stack[0].find("ReadNull()"), std::string::npos) << report;
    EXPECT_NE(stack[1].find("FailInConstructor()"), std::string::npos) << report;
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << report;
}

TEST(CrashProbe, KilledWhileTheBoxIsOpenSavesNothing) {
    test_support::TempFolder folder;
    const std::wstring probe = CopyProbeInto(folder);
    ASSERT_FALSE(probe.empty());
    RunningProcess process(L"\"" + probe + L"\" read");
    ASSERT_TRUE(process.started());
    ASSERT_NE(WaitForBox(process), nullptr);
    ::Sleep(500); // time for the report to be composed; only closing the box saves it
    ASSERT_TRUE(::TerminateProcess(process.process(), 7));
    EXPECT_EQ(process.Finish(kStartMs).exitCode, 7u);
    EXPECT_FALSE(test_support::ReadFileBytes(folder.File(L"bugreport.txt")).has_value());
}

// The starts of the reports in a bug report file, as the core's parser finds them.
std::vector<std::size_t> ReportStarts(const std::string& file) {
    std::vector<std::size_t> starts;
    for (auto start = core::PreviousReportStart(file, file.size()); start;
         start = core::PreviousReportStart(file, *start)) {
        starts.insert(starts.begin(), *start);
    }
    return starts;
}

TEST(CrashProbe, OutsideTextWithLineBreaksStaysOnItsLineAndForgesNoReport) {
    // The failing thread's description and the probe's module name both hold CR LF CR LF and a
    // fake "date/time" line.
    const ProbeRun run = RunProbe(L"forged-names");
    ASSERT_TRUE(run.report.has_value());
    const std::string& file = *run.report;
    EXPECT_EQ(ReportStarts(file), std::vector<std::size_t>{0}) << file;
    EXPECT_EQ(core::TerminatedReportEnd(file, 0, file.size()), file.size()) << file;
    const std::vector<std::string> lines = Lines(file);
    std::size_t shown = 0;
    for (const std::string& line : lines) {
        if (line.find("date/time : fake") != std::string::npos) {
            ++shown;
            EXPECT_NE(line.find("x    date/time : fake"), std::string::npos) << line;
        }
    }
    ASSERT_EQ(run.failingIds.size(), 1u);
    const std::vector<std::string> titles = SectionTitles(lines, HeaderLabels(lines).size());
    ASSERT_FALSE(titles.empty()) << file;
    EXPECT_EQ(titles[0], ThreadTitle(run.named ? "x    date/time : fake" : "", run.failingIds[0]));
    EXPECT_NE(HeaderValue(file, "exception message").find("in module 'x    date/time : fake.exe'"),
              std::string::npos)
        << file;
    EXPECT_NE(FrameOf(SectionBody(lines, titles[0]), " x    date/time : fake.exe "), "") << file;
    // The name is what follows the last slash, here the one of "date/time".
    EXPECT_NE(FrameOf(SectionBody(lines, "modules"), "C:\\probe\\x    date"), "") << file;
    EXPECT_GE(shown, run.named ? 5u : 4u) << file;
}

TEST(CrashProbe, AThreadNameLongerThanItsRoomIsCutWithAMarker) {
    // 100 characters each: the failing thread's named as the report begins, the idle thread's
    // as the other threads are listed, in characters of four bytes.
    const ProbeRun run = RunProbe(L"long-names");
    ASSERT_TRUE(run.report.has_value());
    ASSERT_EQ(run.failingIds.size(), 1u);
    const std::vector<std::string> lines = Lines(*run.report);
    const std::vector<std::string> titles = SectionTitles(lines, HeaderLabels(lines).size());
    ASSERT_FALSE(titles.empty()) << *run.report;
    std::string idle;
    for (int i = 0; i < 64; ++i) {
        idle += "\xf0\x9f\x98\x80";
    }
    const std::string marker = "... (36 more characters)";
    EXPECT_EQ(titles[0],
              ThreadTitle(run.named ? "long worker " + std::string(52, 'w') + marker : "",
                          run.failingIds[0]));
    const std::string idleTitle = ThreadTitle(run.named ? idle + marker : "", run.idleId);
    EXPECT_NE(std::find(titles.begin(), titles.end(), idleTitle), titles.end()) << *run.report;
}

TEST(CrashProbe, ADirectionControlInTheExecutablesNameIsABlankInTheBoxAndTheReport) {
    // An override that would show "probe<U+202E>txt.exe" as "probeexe.txt".
    const test_support::TempFolder folder;
    const std::wstring probe = folder.File(L"probe\u202etxt.exe");
    ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(kProbe).c_str(), probe.c_str(), FALSE));
    RunningProcess process(L"\"" + probe + L"\" read");
    ASSERT_TRUE(process.started());
    const DWORD processId = ::GetProcessId(process.process());
    HWND box = nullptr;
    WaitUntil(
        [&] {
            box = test_support::FindWindowOf(processId, L"probe txt.exe");
            return box != nullptr || !process.IsRunning();
        },
        kStartMs);
    ASSERT_NE(box, nullptr) << "no box titled with a blank for the override";
    ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    process.Finish(kStartMs);
    const auto report = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(HeaderValue(*report, "executable"), "probe txt.exe");
    EXPECT_EQ(report->find("\xe2\x80\xae"), std::string::npos) << *report;
}

TEST(CrashProbe, ACommandLineLongerThanItsRoomIsCutWithAMarker) {
    const ProbeRun run = RunProbe(L"read " + std::wstring(32600, L'x'));
    ASSERT_TRUE(run.report.has_value());
    const std::string value = HeaderValue(*run.report, "command line");
    const std::size_t marker = value.rfind("... (");
    ASSERT_NE(marker, std::string::npos) << value.substr(0, 200);
    EXPECT_LE(value.size(), 4096u);
    // The start of the command line, whole: the probe's quoted path, "read " and x's.
    const std::string start = "crash_probe.exe\" read ";
    const std::size_t xs = value.find(start) + start.size();
    ASSERT_GT(xs, start.size());
    EXPECT_EQ(value.find_first_not_of('x', xs), marker);
    const std::size_t characters = xs + 32600; // the path is ASCII: one byte per character
    EXPECT_EQ(value.substr(marker),
              "... (" + std::to_string(characters - marker) + " more characters)");
    EXPECT_EQ(HeaderValue(*run.report, "executable"), "crash_probe.exe") << "the lines after it";
}

TEST(CrashProbe, ACutCallStackOrThreadListSaysHowManyEntriesWereLeftOut) {
    // "read" fails in ReadNull called from wWinMain; "deep-stack" fails in the same ReadNull
    // below 101 frames of Descend(int) and DeepStack(), called from wWinMain: 102 frames more.
    const ProbeRun read = RunProbe(L"read");
    ASSERT_TRUE(read.report.has_value());
    const std::vector<std::string> shallow =
        SectionBody(Lines(*read.report), ThreadTitle("main thread", read.mainId));
    ASSERT_LT(shallow.size(), 64u - 1);
    EXPECT_EQ(FrameOf(shallow, ">>"), "");
    const ProbeRun deep = RunProbe(L"deep-stack");
    ASSERT_TRUE(deep.report.has_value());
    const std::vector<std::string> stack =
        SectionBody(Lines(*deep.report), ThreadTitle("main thread", deep.mainId));
    ASSERT_EQ(stack.size(), 64u + 1) << *deep.report;
    EXPECT_NE(stack[0].find("ReadNull()"), std::string::npos) << stack[0];
    for (std::size_t i = 1; i < 64; ++i) {
        EXPECT_NE(stack[i].find("Descend(int)"), std::string::npos) << stack[i];
    }
    EXPECT_EQ(stack[64],
              "  >> " + std::to_string(shallow.size() + 102 - 64) + " more frames not shown");
    // A stack overflow: Recurse(int)'s frames of over 512 bytes fill the main thread's stack
    // (1 MB at least), so well over a thousand frames are counted.
    const ProbeRun overflow = RunProbe(L"stack");
    ASSERT_TRUE(overflow.report.has_value());
    const std::vector<std::string> overflowed =
        SectionBody(Lines(*overflow.report), ThreadTitle("main thread", overflow.mainId));
    ASSERT_EQ(overflowed.size(), 64u + 1) << *overflow.report;
    unsigned long overflowCount = 0;
    char rest[32] = {};
    ASSERT_EQ(std::sscanf(overflowed.back().c_str(), "  >> %lu more frames not %31s",
                          &overflowCount, rest),
              2)
        << overflowed.back();
    EXPECT_EQ(std::string(rest), "shown");
    EXPECT_GT(overflowCount, 1000u);
    EXPECT_LT(overflowCount, core::kMaxFramesCounted) << "counted to the end, not to the bound";

    // 40 idle threads besides the main thread and the reporter's handler (its composing thread
    // starts at the failure): 32 are listed.
    const ProbeRun many = RunProbe(L"many-threads");
    ASSERT_TRUE(many.report.has_value());
    const std::vector<std::string> ids = IdsAfter(many.output, "threads");
    ASSERT_EQ(ids.size(), 1u);
    const std::size_t threads = std::stoul(ids[0], nullptr, 16);
    ASSERT_GE(threads, 42u);
    const std::vector<std::string> lines = Lines(*many.report);
    std::vector<std::string> others;
    for (const std::string& title : SectionTitles(lines, HeaderLabels(lines).size())) {
        if (IsThreadTitle(title) && title.rfind("main thread", 0) != 0) {
            others.push_back(title);
        }
    }
    ASSERT_EQ(others.size(), 32u) << *many.report;
    const std::vector<std::string> last = SectionBody(lines, others.back());
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), ">> " + std::to_string(threads - 2 - 32) + " more threads not listed")
        << *many.report;
    EXPECT_EQ(FrameOf(SectionBody(lines, others.front()), ">>"), "") << "only the last says it";
}

} // namespace
