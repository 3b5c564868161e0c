// Benchmark of the crash reporter in the situations users meet, run by scripts/bench.sh (not a
// test).
//   scenario_bench FOLDER TIMINGS_RVA ROUNDS
// FOLDER holds InsurLauncher.exe with the stand-in companion as ZelvoInsur.exe and a source
// file, message_box_filter.exe, scenario_payload.dll and fillers\filler000.dll onwards.
// TIMINGS_RVA is where crash::CurrentReportTimings lies in InsurLauncher.exe, from its symbols.
//
// In each round the real launcher is started and left waiting for its companion; then this
// program loads the payload into it (a remote thread calling LoadLibraryW), has it start the
// scenario's sleeping threads and load its DLLs, and has a remote thread of it fail. Paired
// with it, in the other order every other round, the message-box filter waiting in its main
// thread gets the same threads, DLLs and failure. Measured: the failure (the counter the
// failing thread reads just before it fails) to the box being found on screen, the report's
// completion after the failure (from the composer's timings in the launcher's memory), and the
// box's button to the process's end. The ratios are medians of the rounds' ratios.
// The first row pairs the filter with itself: the spread of its rounds is what the pairing's
// noise alone gives. "slowest" is the slowest box against the filter's median.
// INSUR_SCENARIO=TEXT runs only the scenarios whose name holds TEXT; INSUR_SCENARIO_TRACE=1
// writes each run's timeline to standard error (the box; for the launcher also the symbol
// tables' first read, the header, the box shown, each section done; in ms after the failure).
#include "crash/report/timings.h"
#include "tests/support/process_runner.h"
#include "tests/support/window_search.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

LONGLONG Counter() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double TicksToMs(LONGLONG ticks) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double NowMs() {
    return TicksToMs(Counter());
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Scenario {
    const char* name;
    DWORD threads;
    DWORD dlls;
    bool control = false; // the filter paired with itself: what the pairing's noise alone gives
};

// The payload's routines, as offsets from its base (the same in every process it is loaded in).
struct Payload {
    std::wstring path;
    DWORD startSleepers = 0;
    DWORD loadFillers = 0;
    DWORD failNow = 0;
    DWORD failedAt = 0;
};

bool ReadPayload(Payload& payload) {
    HMODULE self = ::LoadLibraryExW(payload.path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (self == nullptr) {
        return false;
    }
    const auto offset = [self](const char* name) {
        const FARPROC at = ::GetProcAddress(self, name);
        return at == nullptr ? 0
                             : static_cast<DWORD>(reinterpret_cast<UINT_PTR>(at) -
                                                  reinterpret_cast<UINT_PTR>(self));
    };
    payload.startSleepers = offset("StartSleepers");
    payload.loadFillers = offset("LoadFillers");
    payload.failNow = offset("FailNow");
    payload.failedAt = offset("gFailedAt");
    return payload.startSleepers != 0 && payload.loadFillers != 0 && payload.failNow != 0 &&
           payload.failedAt != 0;
}

// Runs `address` in `process` as a thread with `parameter` and returns its exit code.
bool CallRemote(HANDLE process, DWORD address, DWORD parameter, DWORD& result) {
    const win::ScopedKernelHandle thread(::CreateRemoteThread(
        process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(address),
        reinterpret_cast<void*>(static_cast<UINT_PTR>(parameter)), 0, nullptr));
    return thread && ::WaitForSingleObject(thread.get(), 60000) == WAIT_OBJECT_0 &&
           ::GetExitCodeThread(thread.get(), &result);
}

DWORD LoadRemote(HANDLE process, const std::wstring& path) {
    const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
    void* text = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    DWORD base = 0;
    if (text != nullptr && ::WriteProcessMemory(process, text, path.c_str(), bytes, nullptr)) {
        const auto loadLibrary = reinterpret_cast<UINT_PTR>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW"));
        CallRemote(process, static_cast<DWORD>(loadLibrary), reinterpret_cast<UINT_PTR>(text),
                   base);
    }
    return base;
}

DWORD ExecutableBase(HANDLE process) {
    HMODULE first = nullptr;
    DWORD needed = 0;
    return ::K32EnumProcessModules(process, &first, sizeof(first), &needed)
               ? static_cast<DWORD>(reinterpret_cast<UINT_PTR>(first))
               : 0;
}

// The launcher's child, the stand-in companion, which outlives it.
DWORD ChildOf(DWORD parent) {
    const win::ScopedSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot ? ::Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == parent) {
            return entry.th32ProcessID;
        }
    }
    return 0;
}

// Each run starts this long after the one before has ended. A launcher run right after another
// found the failure path warm (its box some 20 ms sooner, the list of threads read in 2 ms
// instead of 15 to 20), and the alternating order gave that to half of the launcher's rounds
// and to none of the filter's; after a pause both start alike (docs/platform.md).
constexpr DWORD kSettleMs = 1500;

struct Times {
    double toBox = -1;
    double reportComplete = -1; // the launcher only
    double symbols = -1;        // its first read of the executable's symbol tables
    double toEnd = -1;
};

struct Target {
    std::wstring commandLine;
    std::wstring title;
    bool launcher;
};

class Bench {
public:
    Bench(std::wstring folder, DWORD timingsRva) : folder_(std::move(folder)), rva_(timingsRva) {
        payload_.path = folder_ + L"\\scenario_payload.dll";
    }

    bool Prepare() { return ReadPayload(payload_); }

    Times Run(const Target& target, const Scenario& scenario) {
        Times times;
        ::Sleep(kSettleMs);
        const std::wstring log = folder_ + L"\\companion.log";
        ::DeleteFileW((folder_ + L"\\bugreport.txt").c_str());
        ::DeleteFileW(log.c_str());
        test_support::RunningProcess process(target.commandLine);
        if (!process.started()) {
            return times;
        }
        const HANDLE handle = process.process();
        const DWORD id = ::GetProcessId(handle);
        win::ScopedKernelHandle companion;
        // Waiting: the launcher once its companion runs, the filter once it says so.
        const double deadline = NowMs() + 30000;
        for (;;) {
            if (NowMs() > deadline || !process.IsRunning()) {
                return times;
            }
            if (target.launcher) {
                if (!companion) {
                    if (const DWORD child = ChildOf(id)) {
                        companion.reset(::OpenProcess(PROCESS_TERMINATE, FALSE, child));
                    }
                }
                if (companion && ::GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES) {
                    break;
                }
            } else if (process.WaitForOutput("waiting", 0)) {
                break;
            }
            ::Sleep(2);
        }
        struct EndCompanion {
            win::ScopedKernelHandle& handle;
            ~EndCompanion() {
                if (handle) {
                    ::TerminateProcess(handle.get(), 0);
                }
            }
        } endCompanion{companion};
        const DWORD base = LoadRemote(handle, payload_.path);
        DWORD result = 0;
        if (base == 0 ||
            (scenario.threads > 0 &&
             !CallRemote(handle, base + payload_.startSleepers, scenario.threads, result)) ||
            (scenario.dlls > 0 &&
             !CallRemote(handle, base + payload_.loadFillers, scenario.dlls, result))) {
            return times;
        }
        DWORD timingsAddress = 0;
        if (target.launcher &&
            !CallRemote(handle, ExecutableBase(handle) + rva_, 0, timingsAddress)) {
            return times;
        }
        ::Sleep(50); // the scenario's threads asleep, the starts' traffic over

        const win::ScopedKernelHandle failing(
            ::CreateRemoteThread(handle, nullptr, 0,
                                 reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                     static_cast<UINT_PTR>(base + payload_.failNow)),
                                 nullptr, 0, nullptr));
        if (!failing) {
            return times;
        }
        HWND box = nullptr;
        LONGLONG found = 0;
        const double boxDeadline = NowMs() + 30000;
        while (box == nullptr && NowMs() < boxDeadline && process.IsRunning()) {
            box = test_support::FindWindowOf(id, target.title);
            found = Counter();
            if (box == nullptr) {
                ::Sleep(1);
            }
        }
        LONGLONG failedAt = 0;
        if (box == nullptr ||
            !::ReadProcessMemory(handle, reinterpret_cast<const void*>(base + payload_.failedAt),
                                 &failedAt, sizeof(failedAt), nullptr) ||
            failedAt == 0) {
            return times;
        }
        times.toBox = TicksToMs(found - failedAt);
        if (!target.launcher &&
            ::GetEnvironmentVariableW(L"INSUR_SCENARIO_TRACE", nullptr, 0) > 0) {
            std::fprintf(stderr, "filter box %.1f\n", times.toBox);
        }
        if (target.launcher) {
            crash::ReportTimings timings{};
            const double until = NowMs() + 10000;
            while (NowMs() < until &&
                   ::ReadProcessMemory(handle, reinterpret_cast<const void*>(timingsAddress),
                                       &timings, sizeof(timings), nullptr) &&
                   timings.complete == 0) {
                ::Sleep(5);
            }
            if (timings.complete == 0 || timings.count == 0) {
                return times;
            }
            const LONG last =
                std::min<LONG>(LONG{timings.count}, crash::ReportTimings::kMaxSections) - 1;
            times.reportComplete = TicksToMs(timings.completed - failedAt);
            if (timings.symbolsBegun != 0) {
                times.symbols = TicksToMs(timings.symbolsDone - timings.symbolsBegun);
            }
            if (::GetEnvironmentVariableW(L"INSUR_SCENARIO_TRACE", nullptr, 0) > 0) {
                std::fprintf(stderr, "box %.1f symbols %.1f header %.1f shown %.1f |", times.toBox,
                             times.symbols, TicksToMs(timings.begun - failedAt),
                             TicksToMs(timings.shown - failedAt));
                for (LONG j = 0; j <= last; ++j) {
                    std::fprintf(stderr, " %.12s=%.1f", timings.sections[j].title,
                                 TicksToMs(timings.sections[j].done - failedAt));
                }
                std::fprintf(stderr, "\n");
            }
        }
        for (HWND child : test_support::ChildrenOf(box)) {
            if (test_support::ClassOf(child) == L"Button") {
                const double pressed = NowMs();
                ::PostMessageW(child, BM_CLICK, 0, 0);
                ::WaitForSingleObject(handle, 60000);
                times.toEnd = NowMs() - pressed;
                break;
            }
        }
        return times;
    }

private:
    std::wstring folder_;
    DWORD rva_;
    Payload payload_;
};

struct Spread {
    double median, low, high;
};

Spread SpreadOf(const std::vector<double>& values) {
    if (values.empty()) {
        return {0, 0, 0};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {Median(values), *low, *high};
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scenario_bench FOLDER TIMINGS_RVA ROUNDS\n");
        return 2;
    }
    const std::wstring folder = argv[1];
    const auto rva = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 16));
    const int rounds = std::max(1, static_cast<int>(std::wcstol(argv[3], nullptr, 10)));
    Bench bench(folder, rva);
    if (!bench.Prepare()) {
        std::fprintf(stderr, "scenario_payload.dll lacks its routines\n");
        return 1;
    }
    ::SetEnvironmentVariableW(L"STANDIN_LOG", (folder + L"\\companion.log").c_str());
    ::SetEnvironmentVariableW(L"STANDIN_RUN_MS", L"600000");
    const Target launcher{L"\"" + folder + L"\\InsurLauncher.exe\" /insur \"" + folder +
                              L"\\source.bin\" /S",
                          L"InsurLauncher.exe", true};
    const Target filter{L"\"" + folder + L"\\message_box_filter.exe\" wait",
                        L"message_box_filter.exe", false};
    const Scenario scenarios[] = {{"filter against itself", 0, 0, true},
                                  {"waiting launcher", 0, 0},
                                  {"50 sleeping threads", 50, 0},
                                  {"200 sleeping threads", 200, 0},
                                  {"150 DLLs", 0, 150}};
    std::printf("%-22s %9s %9s %6s %11s %8s %19s %14s\n", "failure injected", "to box", "filter",
                "ratio", "range", "slowest", "report complete", "close to end");
    std::vector<double> symbols;
    for (const Scenario& scenario : scenarios) {
        if (const char* only = std::getenv("INSUR_SCENARIO");
            only != nullptr && std::string(scenario.name).find(only) == std::string::npos) {
            continue;
        }
        const Target& ours = scenario.control ? filter : launcher;
        bench.Run(ours, scenario); // Wine's first start of a program is slower
        bench.Run(filter, scenario);
        std::vector<double> toBox, theirs, ratios, complete, toEnd;
        for (int i = 0; i < rounds; ++i) {
            Times a, b;
            if (i % 2 == 0) {
                a = bench.Run(ours, scenario);
                b = bench.Run(filter, scenario);
            } else {
                b = bench.Run(filter, scenario);
                a = bench.Run(ours, scenario);
            }
            if (a.toBox < 0 || b.toBox <= 0 || (!scenario.control && a.reportComplete < 0) ||
                a.toEnd < 0) {
                continue;
            }
            toBox.push_back(a.toBox);
            theirs.push_back(b.toBox);
            ratios.push_back(a.toBox / b.toBox);
            if (!scenario.control) {
                complete.push_back(a.reportComplete);
            }
            if (a.symbols >= 0) {
                symbols.push_back(a.symbols);
            }
            toEnd.push_back(a.toEnd);
        }
        const Spread ratio = SpreadOf(ratios);
        const Spread done = SpreadOf(complete);
        char reportComplete[32] = "-";
        if (!complete.empty()) {
            std::snprintf(reportComplete, sizeof(reportComplete), "%5.1f (%3.0f..%3.0f) ms",
                          done.median, done.low, done.high);
        }
        // The slowest box against the filter's median: a slow run of ours, apart from the
        // pairing's noise, which the filter against itself shows.
        const double slowest = toBox.empty() ? 0.0 : SpreadOf(toBox).high / Median(theirs);
        std::printf("%-22s %6.1f ms %6.1f ms %6.2f %5.2f..%-5.2f %8.2f %19s %8.1f ms"
                    "   (%zu of %d rounds)\n",
                    scenario.name, Median(toBox), Median(theirs), ratio.median, ratio.low,
                    ratio.high, slowest, reportComplete, Median(toEnd), toBox.size(), rounds);
        std::fflush(stdout);
    }
    if (!symbols.empty()) {
        const Spread read = SpreadOf(symbols);
        std::printf(
            "first read of the executable's symbol tables after the failure: median %.1f ms, "
            "%.1f..%.1f ms, slowest %.2f x the median (%zu fresh processes)\n",
            read.median, read.low, read.high, read.high / read.median, symbols.size());
    }
    return 0;
}
