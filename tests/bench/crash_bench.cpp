// Benchmark of the crash reporter, run by scripts/bench.sh (not a test).
//   crash_bench PROBE RUNS BASELINE
//                            for a failure in the main thread and in a worker thread of
//                            crash_probe.exe at PROBE: the time from the failure to the exception
//                            box being shown, paired round by round with the same failure of
//                            message_box_filter.exe at BASELINE to its message box, and from
//                            pressing the box's button to the process's end (the save included).
//                            Medians over RUNS rounds.
// The failure's moment is when the probe's "failing" line arrives, written just before it
// fails, so the first time is short by the pipe's latency at most.
// Then, for a worker thread's failure, the time from the report's header to each section being
// done and to the box being shown, as the composer recorded it with the performance counter in
// the probe's memory (its address comes on the probe's "timings" line), and from the failure to
// the header and to the whole report; medians over RUNS runs.
#include "crash/report/timings.h"
#include "tests/support/process_runner.h"
#include "tests/support/window_search.h"
#include "win/windows_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

double NowMs() {
    LARGE_INTEGER counter, frequency;
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Times {
    double toBox = -1;
    double toEnd = -1;
};

// Each run starts this long after the one before has ended: as scenario_bench found, a run of
// the reporter right after another finds the failure path warm, which the alternating order
// would give to half of its rounds and to none of the filter's.
constexpr DWORD kSettleMs = 1500;

Times RunOnce(const std::wstring& probe, const wchar_t* mode) {
    Times times;
    ::Sleep(kSettleMs);
    const std::wstring folder = probe.substr(0, probe.find_last_of(L'\\') + 1);
    const std::wstring title = probe.substr(folder.size());
    ::DeleteFileW((folder + L"bugreport.txt").c_str());
    test_support::RunningProcess process(L"\"" + probe + L"\" " + mode);
    if (!process.started()) {
        return times;
    }
    const DWORD id = ::GetProcessId(process.process());
    const double deadline = NowMs() + 60000;
    double failed = -1;
    HWND box = nullptr;
    while (box == nullptr && NowMs() < deadline && process.IsRunning()) {
        if (failed < 0 && process.WaitForOutput("failing ", 0)) {
            failed = NowMs();
        }
        if (failed >= 0) {
            box = test_support::FindWindowOf(id, title);
        }
        if (box == nullptr) {
            ::Sleep(1);
        }
    }
    if (box == nullptr) {
        return times;
    }
    times.toBox = NowMs() - failed;
    for (HWND child : test_support::ChildrenOf(box)) {
        if (test_support::ClassOf(child) == L"Button") {
            const double pressed = NowMs();
            ::PostMessageW(child, BM_CLICK, 0, 0);
            ::WaitForSingleObject(process.process(), 60000);
            times.toEnd = NowMs() - pressed;
            break;
        }
    }
    return times;
}

LONGLONG Counter() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

// One worker-thread failure: in ms after the header, each section's time and the box's being
// shown; the header's own time after the failure (the counter is the system's, so the probe's
// readings and this program's compare).
struct SectionRun {
    std::vector<std::pair<std::string, double>> sections;
    double shown = -1;
    double headerAfterFailure = -1;
    double symbols = -1; // the first read of the probe's symbol tables
};

SectionRun SectionTimes(const std::wstring& probe) {
    SectionRun run;
    const std::wstring folder = probe.substr(0, probe.find_last_of(L'\\') + 1);
    ::DeleteFileW((folder + L"bugreport.txt").c_str());
    test_support::RunningProcess process(L"\"" + probe + L"\" thread");
    if (!process.started()) {
        return run;
    }
    const double deadline = NowMs() + 60000;
    while (!process.WaitForOutput("failing ", 0)) {
        if (NowMs() > deadline || !process.IsRunning()) {
            return run;
        }
        ::Sleep(1);
    }
    const LONGLONG failed = Counter();
    const std::string& output = process.output();
    const std::size_t at = output.find("timings ");
    if (at == std::string::npos) {
        return run;
    }
    const auto address =
        static_cast<std::uintptr_t>(std::strtoul(output.c_str() + at + 8, nullptr, 16));
    crash::ReportTimings timings{};
    for (;;) {
        SIZE_T read = 0;
        if (!::ReadProcessMemory(process.process(), reinterpret_cast<const void*>(address),
                                 &timings, sizeof(timings), &read) ||
            read != sizeof(timings) || NowMs() > deadline) {
            return run;
        }
        if (timings.complete != 0) {
            break;
        }
        ::Sleep(5);
    }
    const double perMs = static_cast<double>(timings.frequency) / 1000.0;
    auto afterHeader = [&](LONGLONG stamp) {
        return static_cast<double>(stamp - timings.begun) / perMs;
    };
    for (LONG i = 0; i < timings.count && i < crash::ReportTimings::kMaxSections; ++i) {
        const auto& entry = timings.sections[i];
        run.sections.emplace_back(entry.title, afterHeader(entry.done));
    }
    run.shown = timings.shown != 0 ? afterHeader(timings.shown) : -1;
    run.headerAfterFailure = static_cast<double>(timings.begun - failed) / perMs;
    if (timings.symbolsBegun != 0) {
        run.symbols = static_cast<double>(timings.symbolsDone - timings.symbolsBegun) / perMs;
    }
    ::TerminateProcess(process.process(), 0);
    return run;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: crash_bench PROBE RUNS BASELINE\n");
        return 2;
    }
    const std::wstring probe = argv[1];
    const int runs = std::max(1, static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
    const std::wstring baseline = argv[3];
    // Paired rounds, the order alternating: the probe's failure to its box beside the
    // message-box filter's failure to its message box; the ratio is the median of the rounds'.
    std::printf("%-14s %16s %16s %8s %14s %20s\n", "failure in", "to exception box",
                "to message box", "ratio", "ratio range", "close to process end");
    const struct {
        const char* name;
        const wchar_t* mode;
    } cases[] = {{"main thread", L"read"}, {"worker thread", L"thread"}};
    for (const auto& c : cases) {
        std::vector<double> toBox, toMessageBox, ratios, toEnd;
        RunOnce(probe, c.mode); // Wine's first start of a program is slower
        RunOnce(baseline, c.mode);
        for (int i = 0; i < runs; ++i) {
            Times ours, base;
            if (i % 2 == 0) {
                ours = RunOnce(probe, c.mode);
                base = RunOnce(baseline, c.mode);
            } else {
                base = RunOnce(baseline, c.mode);
                ours = RunOnce(probe, c.mode);
            }
            if (ours.toBox >= 0 && ours.toEnd >= 0 && base.toBox > 0) {
                toBox.push_back(ours.toBox);
                toMessageBox.push_back(base.toBox);
                ratios.push_back(ours.toBox / base.toBox);
                toEnd.push_back(ours.toEnd);
            }
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf(
            "%-14s %13.1f ms %13.1f ms %8.2f %6.2f..%-6.2f %17.1f ms   (%zu of %d rounds)\n",
            c.name, Median(toBox), Median(toMessageBox), Median(ratios),
            ratios.empty() ? 0.0 : *low, ratios.empty() ? 0.0 : *high, Median(toEnd), toBox.size(),
            runs);
    }

    // Sections in the order they were done; thread titles carry IDs, so they go by position.
    std::printf("\n%-28s %14s\n", "section (worker failure)", "done after");
    std::vector<std::vector<double>> byPosition;
    std::vector<std::string> names;
    std::vector<double> shown, header, whole, symbols;
    for (int i = 0; i < runs; ++i) {
        const SectionRun run = SectionTimes(probe);
        if (run.sections.empty()) {
            continue;
        }
        for (std::size_t j = 0; j < run.sections.size(); ++j) {
            if (byPosition.size() <= j) {
                byPosition.emplace_back();
                names.push_back(run.sections[j].first);
            }
            byPosition[j].push_back(run.sections[j].second);
        }
        if (run.shown >= 0) {
            shown.push_back(run.shown);
        }
        header.push_back(run.headerAfterFailure);
        if (run.symbols >= 0) {
            symbols.push_back(run.symbols);
        }
        whole.push_back(run.headerAfterFailure + run.sections.back().second);
    }
    for (std::size_t j = 0; j < byPosition.size(); ++j) {
        // "name ($id)", or "thread $id" for a thread without a name.
        const std::string& title = names[j];
        std::string name =
            title.rfind("thread $", 0) == 0 ? "thread" : title.substr(0, title.find(" ($"));
        std::printf("%-28s %11.1f ms\n", name.c_str(), Median(byPosition[j]));
    }
    if (!shown.empty()) {
        std::printf("%-28s %11.1f ms\n", "(box shown, plug-ins start)", Median(shown));
    }
    std::printf("(header written at 0 ms; medians of %zu runs)\n", header.size());
    if (!header.empty()) {
        std::printf("header written %.1f ms after the failure, report complete %.1f ms after it\n",
                    Median(header), Median(whole));
    }
    if (!symbols.empty()) {
        const double slowest = *std::max_element(symbols.begin(), symbols.end());
        std::printf("first read of the probe's symbol tables: median %.1f ms, slowest %.1f ms "
                    "(%.2f x the median)\n",
                    Median(symbols), slowest, slowest / Median(symbols));
    }
    return 0;
}
