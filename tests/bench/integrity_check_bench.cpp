// Benchmark of the start-up integrity check, run by scripts/bench.sh (not a test).
//   integrity_check_bench FILE RUNS   the time of one CheckImage of FILE (the shipped
//                                     executable), median and slowest of RUNS runs
// The file is in the system's cache after the first run, as it is at a start, since the loader
// has just read it.
#include "crash/integrity_check.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: integrity_check_bench FILE RUNS\n");
        return 2;
    }
    const std::u16string path = win::FromWide(argv[1]);
    const int runs = std::max(1, static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    std::vector<double> times;
    crash::IntegrityVerdict verdict = crash::CheckImage(path); // warms the cache
    for (int i = 0; i < runs; ++i) {
        LARGE_INTEGER start, end;
        ::QueryPerformanceCounter(&start);
        verdict = crash::CheckImage(path);
        ::QueryPerformanceCounter(&end);
        times.push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
                        static_cast<double>(frequency.QuadPart));
    }
    std::sort(times.begin(), times.end());
    std::printf("CheckImage: median %.2f ms, slowest %.2f ms (verdict %d, %d runs)\n",
                times[times.size() / 2], times.back(), static_cast<int>(verdict), runs);
    return 0;
}
