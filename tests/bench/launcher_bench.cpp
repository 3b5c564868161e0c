// Benchmarks of the launcher, run by scripts/bench.sh (not a test).
//   launcher_bench tail FILE RUNS      time and peak memory of ReadTailText on FILE
//   launcher_bench whole FILE RUNS     the same for a copy of the whole file into memory, the
//                                      way a memory stream would take its tail, for comparison
//   launcher_bench launch FOLDER RUNS  the launcher's cost around the companion beside the bare
//                                      launcher's, paired round by round; FOLDER holds
//                                      InsurLauncher.exe, bare_launcher.exe, ZelvoInsur.exe (the
//                                      stand-in) and source.bin
#include "launcher/tail_tag_reader.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

double Now() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart);
}

double TicksToMs(double ticks) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return ticks * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

PROCESS_MEMORY_COUNTERS Memory() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

// Copies the whole file into memory and looks for the tag in its last 512 bytes.
bool WholeFileTail(const std::u16string& path) {
    const win::ScopedFileHandle file(::CreateFileW(win::Wide(path), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart < 512 ||
        size.QuadPart > 0x7fffffff) {
        return false;
    }
    std::vector<char> content;
    try {
        content.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return false;
    }
    DWORD read = 0;
    if (!::ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &read,
                    nullptr) ||
        read != content.size()) {
        return false;
    }
    return std::string_view(content.data() + content.size() - 512, 512).find("insur") !=
           std::string_view::npos;
}

int BenchTail(const wchar_t* file, int runs, bool wholeFile) {
    const std::u16string path = win::FromWide(file);
    const PROCESS_MEMORY_COUNTERS before = Memory();
    std::vector<double> times;
    std::size_t found = 0;
    for (int i = 0; i < runs; ++i) {
        const double start = Now();
        found += (wholeFile ? WholeFileTail(path) : !launcher::ReadTailText(path).empty()) ? 1 : 0;
        times.push_back(TicksToMs(Now() - start));
    }
    const PROCESS_MEMORY_COUNTERS after = Memory();
    // Wine keeps no true peak of private bytes; the working set's peak is one.
    std::printf(
        "%.3f ms median of %d runs, peak working set +%lu KiB%s\n", Median(times), runs,
        static_cast<unsigned long>((after.PeakWorkingSetSize - before.PeakWorkingSetSize) / 1024),
        found == static_cast<std::size_t>(runs)
            ? ""
            : (wholeFile ? " (the file cannot be held in memory)" : " (tag not found)"));
    return found == static_cast<std::size_t>(runs) ? 0 : 1;
}

std::map<std::string, double> ReadLog(const std::wstring& path) {
    std::map<std::string, double> values;
    std::ifstream file{std::filesystem::path(path)};
    for (std::string line; std::getline(file, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && (line.starts_with("start") || line.starts_with("end"))) {
            values[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
        }
    }
    return values;
}

struct Run {
    double toStart = 0;        // from CreateProcess to the companion's start
    double whole = 0;          // from CreateProcess to the process seen ending
    double peakWorkingSet = 0; // bytes, the highest seen while the companion ran
    double committed = 0;      // private bytes, the highest seen while the companion ran
};

// Starts `commandLine` and waits for it, sampling its memory meanwhile (Wine keeps no true peak
// of private bytes, so the highest sample counts; every few milliseconds suffices for a process
// that only waits).
bool RunOnce(const std::wstring& commandLine, const std::wstring& log, Run& run) {
    ::DeleteFileW(log.c_str());
    std::wstring text = commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const double started = Now();
    if (!::CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    const win::ScopedKernelHandle processHandle(process.hProcess);
    const win::ScopedKernelHandle threadHandle(process.hThread);
    run.peakWorkingSet = run.committed = 0;
    while (::WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
        // PagefileUsage is the private commit; Wine leaves the _EX form's PrivateUsage at 0.
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        if (::K32GetProcessMemoryInfo(process.hProcess, &counters, sizeof(counters))) {
            run.peakWorkingSet =
                std::max({run.peakWorkingSet, static_cast<double>(counters.PeakWorkingSetSize),
                          static_cast<double>(counters.WorkingSetSize)});
            run.committed = std::max(run.committed, static_cast<double>(counters.PagefileUsage));
        }
    }
    const double ended = Now();
    const auto values = ReadLog(log);
    if (!values.count("start") || !values.count("end")) {
        return false;
    }
    run.toStart = TicksToMs(values.at("start") - started);
    run.whole = TicksToMs(ended - started);
    return true;
}

// The launcher beside the bare launcher (the same shell call and wait loop, nothing else), one
// of each per round, their order alternating; the ratios are medians of the rounds' ratios.
int BenchLaunch(const std::wstring& folder, int runs) {
    const std::wstring log = folder + L"\\companion.log";
    ::SetEnvironmentVariableW(L"STANDIN_LOG", log.c_str());
    ::SetEnvironmentVariableW(L"STANDIN_RUN_MS", L"200");
    const std::wstring launcher =
        L"\"" + folder + L"\\InsurLauncher.exe\" /insur \"" + folder + L"\\source.bin\" /S";
    const std::wstring bare = L"\"" + folder + L"\\bare_launcher.exe\" /insur=x /S";
    Run warm;
    RunOnce(launcher, log, warm); // Wine's first start of a program is slower
    RunOnce(bare, log, warm);
    constexpr int kRows = 4;
    std::vector<double> ours[kRows], base[kRows], ratio[kRows];
    for (int i = 0; i < runs; ++i) {
        Run a, b;
        const bool bareFirst = i % 2 == 1;
        if (!(bareFirst ? RunOnce(bare, log, b) : RunOnce(launcher, log, a)) ||
            !(bareFirst ? RunOnce(launcher, log, a) : RunOnce(bare, log, b))) {
            std::fprintf(stderr, "run failed in round %d\n", i);
            return 1;
        }
        const double x[kRows] = {a.toStart, a.whole, a.peakWorkingSet, a.committed};
        const double y[kRows] = {b.toStart, b.whole, b.peakWorkingSet, b.committed};
        for (int r = 0; r < kRows; ++r) {
            ours[r].push_back(x[r]);
            base[r].push_back(y[r]);
            ratio[r].push_back(y[r] > 0 ? x[r] / y[r] : 0);
        }
    }
    static const char* const kNames[kRows] = {"launch to the companion's start", "whole run",
                                              "peak working set", "committed private memory"};
    static const char* const kUnits[kRows] = {"ms", "ms", "MB", "MB"};
    static const double kScale[kRows] = {1, 1, 1e-6, 1e-6};
    std::printf("%-32s %14s %14s %8s %14s\n", "", "InsurLauncher", "bare launcher", "ratio",
                "ratio range");
    for (int r = 0; r < kRows; ++r) {
        const auto [low, high] = std::minmax_element(ratio[r].begin(), ratio[r].end());
        std::printf("%-32s %11.1f %s %11.1f %s %8.2f %6.2f..%.2f\n", kNames[r],
                    Median(ours[r]) * kScale[r], kUnits[r], Median(base[r]) * kScale[r], kUnits[r],
                    Median(ratio[r]), *low, *high);
    }
    std::printf("(paired rounds: %d, medians)\n", runs);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && (std::wstring(argv[1]) == L"tail" || std::wstring(argv[1]) == L"whole")) {
        return BenchTail(argv[2], _wtoi(argv[3]), std::wstring(argv[1]) == L"whole");
    }
    if (argc == 4 && std::wstring(argv[1]) == L"launch") {
        return BenchLaunch(argv[2], _wtoi(argv[3]));
    }
    std::fprintf(stderr, "usage: launcher_bench tail|whole FILE RUNS | launch FOLDER RUNS\n");
    return 2;
}
