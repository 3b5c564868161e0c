// Benchmark of saving one bug report, run by scripts/bench.sh (not a test).
//   bug_report_save_bench time FOLDER RUNS   time of one save per kind of existing file
//   bug_report_save_bench large FOLDER RUNS  saves into 20 MiB and 200 MiB files, a repeat at
//                                            the start beside none, paired round by round
//   bug_report_save_bench memory FOLDER      memory of one save, each case in a fresh process
//   bug_report_save_bench one FOLDER CASE    (internal) one memory case in this process
//
// Memory: each case runs in a fresh process that writes the file in small pieces, so nothing
// before the save raised the peaks. Under Wine the system reports no true peak of private
// memory (its peak equals the current value), so a thread samples the private bytes and the
// working set while the save runs and the highest samples count; where the system keeps true
// peaks (Windows, and Wine's working set) those count as well. The working set also holds the
// pages of the file's views, which are the file itself, not a copy. A comparison row reads the
// file into memory once, to show what a second copy looks like in the same figures. The cases
// without a size limit are the save's worst ones: with a repeat at the start everything behind
// it moves (and goes into the journal), with one at the end everything in front of it is
// checksummed; under the program's limit a large file keeps only its last 75 KB.
#include "core/report/bug_report_file.h"
#include "core/report/bug_report_format.h"
#include "crash/bug_report_save.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The report being saved: a header and a call stack of a realistic size.
std::string NewReport() {
    std::string report = core::HeaderLine("date/time", "2024-05-08, 14:00:00:001") +
                         core::HeaderLine("computer name", "BENCH-PC") +
                         core::HeaderLine("user name", "bench <admin>") +
                         core::HeaderLine("operating system", "Windows 7 x64 build 7601") +
                         core::HeaderLine("executable", "BenchProbe.exe") +
                         core::HeaderLine("exec. date/time", "2024-05-06 10:11") +
                         core::HeaderLine("compiled with", "GCC 12") +
                         core::HeaderLine("callstack crc", "$1c2d3e4f-$a0b1c2d3") +
                         core::HeaderLine("exception number", "1") +
                         core::HeaderLine("exception class", "EAccessViolation") +
                         "main thread ($1a4):";
    for (int i = 0; i < 40; ++i) {
        report += "\r\n0040" + std::to_string(1000 + i) + " +" + std::to_string(i) +
                  " BenchProbe.exe  Frame" + std::to_string(i);
    }
    return report;
}

// Another failure's report in the file, exactly `size` bytes with its blank line.
std::string OtherReport(int tag, std::size_t size) {
    std::string report =
        core::HeaderLine("date/time", "2024-05-01, 08:00:00:000") +
        core::HeaderLine("executable", "BenchProbe.exe") +
        core::HeaderLine("callstack crc", "$00000000-$" + std::to_string(10000000 + tag)) +
        "main thread ($1a4):\r\n";
    report += std::string(size - std::min(size, report.size() + 4), 'x') + "\r\n\r\n";
    return report;
}

// An earlier report of the same failure as NewReport, in the file.
std::string Repeat() {
    std::string repeat = NewReport();
    repeat.replace(repeat.find("14:00:00:001"), 12, "09:00:00:000");
    return repeat + "\r\n\r\n";
}

// Reports of about 2000 bytes up to `size` bytes in all, with the repeat placed near `at`,
// handed to `take` one at a time so that a large file never needs to be in memory whole.
template <typename Take>
void ForEachReport(std::size_t size, bool repeat, std::size_t at, Take take) {
    std::size_t done = 0;
    int tag = 0;
    bool placed = !repeat;
    while (done < size) {
        std::string piece;
        if (!placed && done >= at) {
            piece = Repeat();
            placed = true;
        } else {
            const std::size_t left = size - done;
            piece = OtherReport(tag++, left < 4000 ? left : 2000);
        }
        done += piece.size();
        take(piece);
    }
}

std::string Content(std::size_t size, bool repeat, std::size_t at) {
    std::string content;
    ForEachReport(size, repeat, at, [&](const std::string& piece) { content += piece; });
    return content;
}

struct Case {
    const char* name;
    std::string content;
};

std::vector<Case> TimedCases() {
    return {{"empty file", ""},
            {"100000 bytes, a repeat in the middle", Content(100000, true, 50000)},
            {"100001 bytes, trimmed", Content(100001, false, 0)}};
}

bool WriteContent(const std::wstring& path, const std::string& content) {
    const win::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Written in pieces, so that preparing a large file leaves no large buffer behind.
    for (std::size_t done = 0; file && done < content.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 65536));
        if (!::WriteFile(file.get(), content.data() + done, chunk, &written, nullptr)) {
            return false;
        }
        done += written;
    }
    return static_cast<bool>(file);
}

std::string ReadContent(const std::wstring& path) {
    const win::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    std::string content;
    char buffer[65536];
    DWORD read = 0;
    while (file && ::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        content.append(buffer, read);
    }
    return content;
}

std::string Expected(const std::string& content, const std::string& report) {
    std::vector<std::uint8_t> buffer(core::MergeCapacity(content.size(), report.size()));
    std::copy(content.begin(), content.end(), buffer.begin());
    const auto size = core::MergeBugReport(buffer, content.size(), report, {});
    return std::string(buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(size.value_or(0)));
}

double Seconds() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int Time(const std::wstring& folder, int runs) {
    const std::wstring executable = folder + L"\\BenchProbe.exe";
    const std::wstring file = folder + L"\\bugreport.txt";
    const std::string report = NewReport();
    std::printf("%-38s %10s %10s %10s %10s\n", "existing file", "bytes", "after", "median ms",
                "min ms");
    int status = 0;
    for (const Case& c : TimedCases()) {
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            if (!WriteContent(file, c.content)) {
                std::printf("%s: cannot write %ls\n", c.name, file.c_str());
                return 1;
            }
            const double start = Seconds();
            const crash::BugReportSaved saved =
                crash::SaveBugReport(std::u16string(executable.begin(), executable.end()), report);
            times.push_back((Seconds() - start) * 1000.0);
            if (saved != crash::BugReportSaved::InFirstPlace) {
                std::printf("%s: not saved beside the executable\n", c.name);
                return 1;
            }
        }
        const std::string saved = ReadContent(file);
        const bool right = saved == Expected(c.content, report);
        status |= right ? 0 : 1;
        std::sort(times.begin(), times.end());
        std::printf("%-38s %10zu %10zu %10.3f %10.3f%s\n", c.name, c.content.size(), saved.size(),
                    times[times.size() / 2], times.front(), right ? "" : "  WRONG CONTENT");
    }
    return status;
}

PROCESS_MEMORY_COUNTERS Counters() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

// The highest private bytes and working set seen while it runs.
struct Sampler {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> privateBytes{0};
    std::atomic<std::size_t> workingSet{0};

    static DWORD WINAPI Run(void* self) {
        auto* sampler = static_cast<Sampler*>(self);
        while (!sampler->stop.load()) {
            const PROCESS_MEMORY_COUNTERS now = Counters();
            sampler->privateBytes = std::max<std::size_t>(sampler->privateBytes, now.PagefileUsage);
            sampler->workingSet = std::max<std::size_t>(sampler->workingSet, now.WorkingSetSize);
        }
        return 0;
    }
};

constexpr std::size_t kMiB = 1u << 20;

// Where the earlier report of the same failure lies in a generated file.
enum class RepeatAt { Nowhere, Start, End };

// The file `size` bytes long with its repeat, written in pieces.
bool WriteReports(const std::wstring& path, std::size_t size, RepeatAt repeat,
                  std::size_t& written) {
    const win::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    written = 0;
    bool ok = static_cast<bool>(file);
    // The repeat near the start makes the search walk the whole file; the one near the end
    // leaves nearly all of it in place.
    ForEachReport(size, repeat != RepeatAt::Nowhere, repeat == RepeatAt::End ? size - 6000 : 4096,
                  [&](const std::string& piece) {
                      DWORD done = 0;
                      ok = ok && ::WriteFile(file.get(), piece.data(),
                                             static_cast<DWORD>(piece.size()), &done, nullptr);
                      written += done;
                  });
    return ok;
}

// The program's size limit, or none (0), under which nothing is trimmed.
core::BugReportFileSettings Limit(bool limited) {
    core::BugReportFileSettings settings;
    if (!limited) {
        settings.bugRepFileSize = 0;
    }
    return settings;
}

struct MemoryCase {
    const char* name;
    std::size_t size;
    RepeatAt repeat;
    bool limited;  // under the program's size limit
    bool readOnly; // the comparison: the file read into memory instead of a save
};

constexpr MemoryCase kMemoryCases[] = {
    {"100001 bytes, trimmed", 100001, RepeatAt::Nowhere, true, false},
    {"20 MiB, repeat at the start, trimmed", 20 * kMiB, RepeatAt::Start, true, false},
    {"20 MiB, no repeat, trimmed", 20 * kMiB, RepeatAt::Nowhere, true, false},
    {"20 MiB, repeat at the start, no limit", 20 * kMiB, RepeatAt::Start, false, false},
    {"20 MiB, repeat at the end, no limit", 20 * kMiB, RepeatAt::End, false, false},
    {"20 MiB, no repeat, no limit", 20 * kMiB, RepeatAt::Nowhere, false, false},
    {"200 MiB, repeat at the start, trimmed", 200 * kMiB, RepeatAt::Start, true, false},
    {"200 MiB, no repeat, trimmed", 200 * kMiB, RepeatAt::Nowhere, true, false},
    {"200 MiB, repeat at the start, no limit", 200 * kMiB, RepeatAt::Start, false, false},
    {"200 MiB, repeat at the end, no limit", 200 * kMiB, RepeatAt::End, false, false},
    {"200 MiB, no repeat, no limit", 200 * kMiB, RepeatAt::Nowhere, false, false},
    {"comparison: 20 MiB read into memory", 20 * kMiB, RepeatAt::Start, true, true},
};
constexpr int kMemoryCaseCount = static_cast<int>(sizeof(kMemoryCases) / sizeof(kMemoryCases[0]));

// Makes what was written reach the disk, so that the save's own flushes do not write it.
void FlushToDisk(const std::wstring& path) {
    const win::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        ::FlushFileBuffers(file.get());
    }
}

// One memory case in this process: write the file in pieces, then measure one save (or, for
// the comparison, one read of the file into memory).
int One(const std::wstring& folder, int index) {
    if (index < 0 || index >= kMemoryCaseCount) {
        return 2;
    }
    const MemoryCase& c = kMemoryCases[index];
    const std::wstring executable = folder + L"\\BenchProbe.exe";
    const std::wstring path = folder + L"\\bugreport.txt";
    const std::string report = NewReport();
    std::size_t size = 0;
    if (!WriteReports(path, c.size, c.repeat, size)) {
        return 1;
    }
    FlushToDisk(path);
    ::DeleteFileW((path + L"-journal").c_str());
    Sampler sampler;
    const HANDLE thread = ::CreateThread(nullptr, 0, &Sampler::Run, &sampler, 0, nullptr);
    ::Sleep(50);
    const PROCESS_MEMORY_COUNTERS before = Counters();
    sampler.privateBytes = before.PagefileUsage;
    sampler.workingSet = before.WorkingSetSize;
    ::Sleep(20);
    bool ok = true;
    const double start = Seconds();
    if (c.readOnly) {
        ok = ReadContent(path).size() == size;
    } else {
        ok = crash::SaveBugReport(std::u16string(executable.begin(), executable.end()), report,
                                  Limit(c.limited)) == crash::BugReportSaved::InFirstPlace;
    }
    const double took = Seconds() - start;
    ::Sleep(20);
    sampler.stop = true;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    const PROCESS_MEMORY_COUNTERS after = Counters();
    // The system's peaks count too where it keeps true ones (Windows; under Wine the private
    // peak is the current value, and the working-set peak is true).
    const std::size_t privateGrowth =
        std::max<std::size_t>(sampler.privateBytes, after.PeakPagefileUsage) - before.PagefileUsage;
    const std::size_t setGrowth =
        std::max<std::size_t>(sampler.workingSet - before.WorkingSetSize,
                              after.PeakWorkingSetSize - before.PeakWorkingSetSize);
    std::printf("%zu %zu %zu %zu %.1f %d\n", size, static_cast<std::size_t>(before.PagefileUsage),
                privateGrowth, setGrowth, took * 1000.0, ok ? 1 : 0);
    ::DeleteFileW(path.c_str());
    return ok ? 0 : 1;
}

int Memory(const std::wstring& folder, const wchar_t* self) {
    std::printf("%-40s %10s %12s %14s %7s %16s %9s\n", "case", "file bytes", "private KiB",
                "private peak +", "/ file", "work. set peak +", "ms");
    int status = 0;
    for (int index = 0; index < kMemoryCaseCount; ++index) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        ::CreatePipe(&read, &write, &inherit, 0);
        ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        std::wstring command =
            L"\"" + std::wstring(self) + L"\" one \"" + folder + L"\" " + std::to_wstring(index);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        PROCESS_INFORMATION process = {};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &process)) {
            return 1;
        }
        ::CloseHandle(write);
        std::string output;
        char buffer[256];
        DWORD got = 0;
        while (::ReadFile(read, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            output.append(buffer, got);
        }
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(read);
        std::size_t size = 0, privateBefore = 0, privateGrowth = 0, setGrowth = 0;
        double took = 0;
        int ok = 0;
        const char* name = kMemoryCases[index].name;
        if (std::sscanf(output.c_str(), "%zu %zu %zu %zu %lf %d", &size, &privateBefore,
                        &privateGrowth, &setGrowth, &took, &ok) != 6 ||
            !ok) {
            std::printf("%-40s failed: %s\n", name, output.c_str());
            status = 1;
            continue;
        }
        std::printf("%-40s %10zu %8zu KiB %10zu KiB %7.3f %12zu KiB %9.1f\n", name, size,
                    privateBefore / 1024, privateGrowth / 1024,
                    static_cast<double>(privateGrowth) / static_cast<double>(size),
                    setGrowth / 1024, took);
    }
    return status;
}

// A file with an earlier report of the same failure near its start beside the same size
// without it, paired round by round (order alternating), at 20 MiB and 200 MiB; all are trimmed
// by the program's size limit. Each kind is written once and copied into place before each
// save, flushed so that the save's flushes write only what it changes. The first round of each
// checks the saved bytes against the core's merge.
int Large(const std::wstring& folder, int runs) {
    const std::wstring executable = folder + L"\\BenchProbe.exe";
    const std::wstring file = folder + L"\\bugreport.txt";
    const std::string report = NewReport();
    constexpr std::size_t kSizes[] = {20 * kMiB, 200 * kMiB};
    double medians[2][2] = {};
    int status = 0;
    for (int s = 0; s < 2; ++s) {
        const std::size_t size = kSizes[s];
        std::wstring sources[2];
        std::string expected[2];
        for (int k = 0; k < 2; ++k) {
            sources[k] = folder + L"\\source-" + std::to_wstring(s) + L"-" + std::to_wstring(k);
            // One content in memory at a time: a 32-bit process has room for few of 200 MiB.
            std::string content = Content(size, k == 0, 4096);
            if (!WriteContent(sources[k], content)) {
                return 1;
            }
            expected[k] = Expected(content, report);
        }
        std::vector<double> times[2], ratios;
        for (int round = 0; round < runs; ++round) {
            double took[2] = {};
            for (int k = 0; k < 2; ++k) {
                const int which = round % 2 == 0 ? k : 1 - k;
                if (!::CopyFileW(sources[which].c_str(), file.c_str(), FALSE)) {
                    return 1;
                }
                FlushToDisk(file);
                const double start = Seconds();
                const crash::BugReportSaved saved = crash::SaveBugReport(
                    std::u16string(executable.begin(), executable.end()), report);
                took[which] = (Seconds() - start) * 1000.0;
                if (saved != crash::BugReportSaved::InFirstPlace ||
                    (round < 2 && ReadContent(file) != expected[which])) {
                    std::printf("%zu MiB %s: WRONG CONTENT\n", size / kMiB,
                                which == 0 ? "with repeat" : "without");
                    status = 1;
                }
            }
            times[0].push_back(took[0]);
            times[1].push_back(took[1]);
            ratios.push_back(took[0] / took[1]);
        }
        for (auto* list : {&times[0], &times[1], &ratios}) {
            std::sort(list->begin(), list->end());
        }
        medians[s][0] = times[0][runs / 2];
        medians[s][1] = times[1][runs / 2];
        std::printf("%3zu MiB, repeat at the start: %7.1f ms; without the repeat: %7.1f ms; ratio "
                    "%.2f (%.2f..%.2f, %d paired rounds)\n",
                    size / kMiB, medians[s][0], medians[s][1], ratios[runs / 2], ratios.front(),
                    ratios.back(), runs);
        for (const std::wstring& source : sources) {
            ::DeleteFileW(source.c_str());
        }
    }
    std::printf("200 MiB against 20 MiB: %.1f times with the repeat, %.1f times without\n",
                medians[1][0] / medians[0][0], medians[1][1] / medians[0][1]);
    return status;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 4 && std::wcscmp(argv[1], L"time") == 0) {
        return Time(argv[2], std::max(1, _wtoi(argv[3])));
    }
    if (argc >= 4 && std::wcscmp(argv[1], L"large") == 0) {
        return Large(argv[2], std::max(1, _wtoi(argv[3])));
    }
    if (argc >= 3 && std::wcscmp(argv[1], L"memory") == 0) {
        return Memory(argv[2], argv[0]);
    }
    if (argc >= 4 && std::wcscmp(argv[1], L"one") == 0) {
        return One(argv[2], _wtoi(argv[3]));
    }
    std::fputs("usage: bug_report_save_bench time|large FOLDER RUNS | memory FOLDER\n", stderr);
    return 2;
}
