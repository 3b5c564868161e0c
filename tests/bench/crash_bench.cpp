// Benchmark of the crash reporter, run by scripts/bench.sh (not a test).
//   crash_bench PROBE RUNS   for a failure in the main thread and in a worker thread of
//                            crash_probe.exe at PROBE: the time from the failure to the exception
//                            box being shown, and from pressing its button to the process's end
//                            (the save included). Medians over RUNS runs.
// The failure's moment is when the probe's "failing" line arrives, written just before it
// fails, so the first time is short by the pipe's latency at most.
#include "tests/support/process_runner.h"
#include "tests/support/window_search.h"
#include "win/windows_api.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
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

Times RunOnce(const std::wstring& probe, const wchar_t* mode) {
    Times times;
    const std::wstring folder = probe.substr(0, probe.find_last_of(L'\\') + 1);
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
            box = test_support::FindWindowOf(id, std::wstring(L"crash_probe.exe"));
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

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: crash_bench PROBE RUNS\n");
        return 2;
    }
    const std::wstring probe = argv[1];
    const int runs = std::max(1, static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
    std::printf("%-14s %18s %22s\n", "failure in", "failure to box", "close to process end");
    const struct {
        const char* name;
        const wchar_t* mode;
    } cases[] = {{"main thread", L"read"}, {"worker thread", L"thread"}};
    for (const auto& c : cases) {
        std::vector<double> toBox, toEnd;
        RunOnce(probe, c.mode); // Wine's first start of a program is slower
        for (int i = 0; i < runs; ++i) {
            const Times times = RunOnce(probe, c.mode);
            if (times.toBox >= 0 && times.toEnd >= 0) {
                toBox.push_back(times.toBox);
                toEnd.push_back(times.toEnd);
            }
        }
        std::printf("%-14s %15.1f ms %19.1f ms   (%zu of %d runs)\n", c.name, Median(toBox),
                    Median(toEnd), toBox.size(), runs);
    }
    return 0;
}
