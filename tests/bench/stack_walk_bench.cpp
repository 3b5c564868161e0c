// Benchmark of the crash reporter's call stacks, run by scripts/bench.sh (not a test).
//   stack_walk_bench RUNS [SHIPPED_EXE]   the time to prepare the walks (at install: the
//                           call-frame tables' storage is only reserved), then to unwind and
//                           describe a thread's stack: the first time (which builds the loaded
//                           modules' call-frame tables and reads the symbols) and the median of
//                           RUNS later ones, and the unwinding alone; with SHIPPED_EXE also the
//                           time to describe a stack of 16 addresses of its inlined code with their
//                           chains of inlined calls: the first (reading the file's tables) and
//                           the median of RUNS later ones
// The thread waits in Sleep below three of this program's functions, as an idle thread of a
// report does.
#include "core/stack/symbolizer.h"
#include "crash/report/symbols.h"
#include "crash/report/thread_stacks.h"
#include "win/windows_api.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

volatile int gSink = 0;

__attribute__((noinline)) int Wait(HANDLE ready) {
    ::SetEvent(ready);
    ::Sleep(INFINITE);
    return gSink;
}

__attribute__((noinline, optimize("omit-frame-pointer"))) int Middle(HANDLE ready) {
    return Wait(ready) * 3 + gSink;
}

DWORD WINAPI Sleeper(void* ready) {
    return static_cast<DWORD>(Middle(static_cast<HANDLE>(ready)) + gSink);
}

double Milliseconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

template <typename Step> double Time(Step step) {
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    step();
    ::QueryPerformanceCounter(&end);
    return Milliseconds(start, end);
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The stack of inlined code: 16 addresses spread over the runs of the index that hold inlined
// calls, each described with its chain, the symbolizer read first when there is none yet.
void BenchChains(const std::filesystem::path& file, int runs) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint32_t> stack;
    std::size_t entries = 0;
    std::vector<core::SymbolInfo> chain;
    const auto describe = [&](const core::Symbolizer& symbolizer) {
        entries = 0;
        for (const std::uint32_t rva : stack) {
            symbolizer.DescribeChain(rva, chain);
            entries += chain.size();
        }
    };
    {
        const core::Symbolizer probe(bytes, core::PeLayout::File);
        std::vector<std::uint32_t> inlined;
        for (const core::InlineRun& run : probe.Inlined().Data().runs) {
            if (run.call != core::kNoInlineEntry) {
                inlined.push_back(run.start);
            }
        }
        for (std::size_t i = 0; i < 16 && !inlined.empty(); ++i) {
            stack.push_back(inlined[i * inlined.size() / 16]);
        }
    }
    const double first = Time([&] {
        const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
        describe(symbolizer);
    });
    const core::Symbolizer symbolizer(bytes, core::PeLayout::File);
    std::vector<double> later;
    for (int i = 0; i < runs; ++i) {
        later.push_back(Time([&] { describe(symbolizer); }));
    }
    std::printf("a stack of %zu addresses in the shipped executable's inlined code, %zu entries "
                "with their chains: first (reading its %zu bytes' tables) %.2f ms, later median "
                "%.3f ms (%d runs)\n",
                stack.size(), entries, bytes.size(), first, Median(later), runs);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) {
        std::fwprintf(stderr, L"usage: stack_walk_bench RUNS [SHIPPED_EXE]\n");
        return 2;
    }
    const int runs = std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10)));
    static wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    crash::NoteExecutableForSymbols(path, reinterpret_cast<DWORD>(::GetModuleHandleW(nullptr)));
    const double prepare = Time([] { crash::PrepareThreadStacks(); });

    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = ::CreateThread(nullptr, 0, Sleeper, ready, 0, nullptr);
    ::WaitForSingleObject(ready, INFINITE);
    ::Sleep(100); // into the wait
    const DWORD stackBase = crash::StackBaseOf(thread);
    const crash::StackStyle style{true, crash::LoadedModulesColumn()};
    static std::array<char, 16384> text;
    std::size_t lines = 0;
    auto describe = [&] {
        core::TextWriter out(text);
        crash::WriteThreadStack(out, thread, stackBase, style);
        lines = static_cast<std::size_t>(std::count(out.View().begin(), out.View().end(), '\n'));
    };
    const double first = Time(describe);
    std::vector<double> later;
    for (int i = 0; i < runs; ++i) {
        later.push_back(Time(describe));
    }
    std::vector<double> walks;
    std::vector<double> registers;
    std::size_t frames = 0;
    for (int i = 0; i < runs; ++i) {
        ::SuspendThread(thread);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        registers.push_back(Time([&] { ::GetThreadContext(thread, &context); }));
        walks.push_back(Time([&] {
            std::array<std::uint32_t, crash::kMaxFrames> addresses{};
            std::size_t leftOut = 0;
            frames = crash::WalkStack(context, stackBase, addresses, &leftOut);
        }));
        ::ResumeThread(thread);
    }
    std::printf("preparing the walks (at install): %.2f ms\n", prepare);
    std::printf("one stack of %zu frames, unwound and described: first (building the call-frame "
                "tables, reading the symbols) %.2f ms, later median "
                "%.3f ms (%d runs)\n",
                lines, first, Median(later), runs);
    std::printf("of which the walk of %zu frames: median %.3f ms; reading the registers: median "
                "%.3f ms\n",
                frames, Median(walks), Median(registers));
    ::TerminateThread(thread, 0);
    if (argc == 3) {
        BenchChains(argv[2], runs);
    }
    return 0;
}
