// The stack walk and the inline reader on real stacks of this process: a chain of functions
// built with and without frame pointers, with an inlined call at its top, walked from a
// captured context; and a thread waiting in Sleep, walked through the system DLLs' own
// call-frame information. The names come from this test program's own debug information.
#include "core/dwarf/dwarf_cfi.h"
#include "core/dwarf/dwarf_inline.h"
#include "core/stack/stack_walk.h"
#include "core/stack/symbolizer.h"
#include "win/thread_context.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A loaded module and its call-frame table, read from its mapped image.
struct Module {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::optional<core::PeImage> image;
    core::CfiTable table;

    explicit Module(HMODULE handle) {
        base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(handle);
        const auto headers = core::PeImage::Parse({bytes, 4096}, core::PeLayout::Loaded);
        size = headers ? headers->SizeOfImage() : 0;
        image = core::PeImage::Parse({bytes, size}, core::PeLayout::Loaded);
        if (const core::PeSection* frames = image ? core::FindEhFrame(*image) : nullptr) {
            table =
                core::CfiTable::Build(image->SectionData(*frames), base + frames->virtualAddress);
        }
    }
    bool Holds(std::uint32_t address) const { return address - base < size; }
};

struct Process {
    std::vector<Module> modules;

    Process() {
        for (const wchar_t* name : {L"ntdll.dll", L"kernelbase.dll", L"kernel32.dll"}) {
            if (HMODULE handle = GetModuleHandleW(name)) {
                modules.emplace_back(handle);
            }
        }
        modules.emplace_back(GetModuleHandleW(nullptr));
    }

    const Module* ModuleAt(std::uint32_t address) const {
        for (const Module& module : modules) {
            if (module.Holds(address)) {
                return &module;
            }
        }
        return nullptr;
    }

    static bool Read(void*, std::uint32_t address, std::uint32_t& value) {
        SIZE_T read = 0;
        return ReadProcessMemory(GetCurrentProcess(),
                                 reinterpret_cast<const void*>(std::uintptr_t{address}), &value,
                                 sizeof value, &read) != 0 &&
               read == sizeof value;
    }
    static const core::CfiTable* CfiFor(void* context, std::uint32_t address) {
        const Module* module = static_cast<Process*>(context)->ModuleAt(address);
        return module != nullptr ? &module->table : nullptr;
    }
    // After a direct call (E8 rel32) or an indirect one through a register or memory (FF /2).
    static bool IsReturnAddress(void* context, std::uint32_t address) {
        const Module* module = static_cast<Process*>(context)->ModuleAt(address);
        if (module == nullptr || address - module->base < 8) {
            return false;
        }
        const core::PeSection* section = module->image->SectionAt(address - module->base);
        if (section == nullptr || !section->IsCode()) {
            return false;
        }
        const auto* code = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{address});
        if (code[-5] == 0xe8) {
            return true;
        }
        for (const int length : {2, 3, 6, 7}) {
            if (code[-length] == 0xff && ((code[-length + 1] >> 3) & 7) == 2) {
                return true;
            }
        }
        return false;
    }

    std::vector<core::StackFrame> Walk(const CONTEXT& context, bool& cut) {
        MEMORY_BASIC_INFORMATION stack{};
        VirtualQuery(reinterpret_cast<const void*>(std::uintptr_t{context.Esp}), &stack,
                     sizeof stack);
        const auto low = static_cast<std::uint32_t>(context.Esp);
        const auto high = static_cast<std::uint32_t>(
            reinterpret_cast<std::uintptr_t>(stack.BaseAddress) + stack.RegionSize);
        const core::StackWalkCallbacks callbacks{&Read, &CfiFor, &IsReturnAddress, this};
        std::vector<core::StackFrame> frames(core::kMaxStackFrames);
        const core::StackWalk walk =
            core::WalkStack(win::CfiRegistersOf(context), low, high, callbacks, frames);
        frames.resize(walk.count);
        cut = walk.cut;
        return frames;
    }
};

// This program's symbols, for the frames in it.
struct OwnSymbols {
    std::vector<std::uint8_t> bytes;
    std::optional<core::Symbolizer> symbolizer;
    std::optional<core::InlineTable> inlined;
    std::uint32_t base = 0;
    std::uint32_t size = 0;

    OwnSymbols() {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        symbolizer.emplace(bytes, core::PeLayout::File);
        const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
        inlined = core::InlineTable::Read(*image, symbolizer->Lines());
        size = image->SizeOfImage();
        base =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
    }

    // The inline chain's functions at a frame, innermost first; a return address is looked up
    // one byte back, inside its call.
    std::vector<std::string> Names(const core::StackFrame& frame, bool first) const {
        std::vector<core::InlineFrame> chain;
        const std::uint32_t rva = frame.eip - base - (first ? 0 : 1);
        inlined->Describe(rva, symbolizer->Lines(), chain);
        std::vector<std::string> names;
        for (const core::InlineFrame& entry : chain) {
            names.push_back(entry.function);
        }
        if (names.empty()) {
            names.push_back(symbolizer->Describe(rva).function);
        }
        return names;
    }

    // The walk as text, for failure messages.
    std::string Listing(const std::vector<core::StackFrame>& frames) const {
        static const char* const kSources[] = {"context", "cfi", "frame pointer", "scan"};
        std::string text = "the walk:";
        for (std::size_t i = 0; i < frames.size(); ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "\n  %08x %08x %-13s ", frames[i].eip, frames[i].esp,
                          kSources[static_cast<int>(frames[i].source)]);
            text += line;
            if (frames[i].eip - base < size) {
                for (const std::string& name : Names(frames[i], i == 0)) {
                    text += name + " | ";
                }
            }
        }
        return text;
    }
};

} // namespace

// Outside the anonymous namespace, so that the names carry their signatures (GCC writes no
// linkage name for functions of an anonymous namespace).
namespace live {

std::vector<core::StackFrame> g_frames;
bool g_cut = false;
volatile int g_sink = 0;

// The top of the chain: inlined into its caller, it takes the registers there (the system's
// RtlCaptureContext takes them from the frame-pointer chain, so it cannot serve a frameless
// caller).
inline __attribute__((always_inline)) void CaptureAndWalk() {
    CONTEXT context{};
    asm volatile("call 1f\n"
                 "1: popl %0\n"
                 "movl %%esp, %1\n"
                 "movl %%ebp, %2\n"
                 "movl %%ebx, %3\n"
                 "movl %%esi, %4\n"
                 "movl %%edi, %5\n"
                 : "=m"(context.Eip), "=m"(context.Esp), "=m"(context.Ebp), "=m"(context.Ebx),
                   "=m"(context.Esi), "=m"(context.Edi));
    Process process;
    g_frames = process.Walk(context, g_cut);
}

__attribute__((noinline, optimize("omit-frame-pointer"))) int FramelessLeaf(int depth) {
    CaptureAndWalk();
    return depth + g_sink;
}

__attribute__((noinline, optimize("omit-frame-pointer"))) int Frameless(int depth) {
    return FramelessLeaf(depth + 1) * 3 + g_sink;
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) int Framed(int depth) {
    return Frameless(depth + 1) * 5 + g_sink;
}

DWORD WINAPI SleepingThread(void* ready) {
    SetEvent(static_cast<HANDLE>(ready));
    Sleep(INFINITE);
    return 0;
}

} // namespace live

namespace {

TEST(StackWalkLive, WalksFramesWithAndWithoutFramePointers) {
    using namespace live;
    g_sink = Framed(0) > 1000 ? 1 : 0;
    const OwnSymbols symbols;
    SCOPED_TRACE(symbols.Listing(g_frames));
    ASSERT_GE(g_frames.size(), 5u);
    EXPECT_FALSE(g_cut);
    // The first frame (at the return address from RtlCaptureContext): the inlined function,
    // then the one it was inlined into.
    EXPECT_EQ(symbols.Names(g_frames[0], false),
              (std::vector<std::string>{"live::CaptureAndWalk()", "live::FramelessLeaf(int)"}));
    const std::vector<std::string> expected[] = {
        {"live::Frameless(int)"},
        {"live::Framed(int)"},
        // GCC writes no linkage name for a member of a class in an anonymous namespace.
        {"(anonymous namespace)::StackWalkLive_WalksFramesWithAndWithoutFramePointers_Test::"
         "TestBody"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(symbols.Names(g_frames[i + 1], false), expected[i]);
        EXPECT_EQ(g_frames[i + 1].source, core::FrameSource::Cfi);
    }
}

TEST(StackWalkLive, TablesInGivenStorageMatchTheirOwnOnTheSystemsSections) {
    const Process process;
    for (const Module& module : process.modules) {
        SCOPED_TRACE(module.base);
        const core::PeSection* frames = core::FindEhFrame(*module.image);
        ASSERT_NE(frames, nullptr);
        const auto section = module.image->SectionData(*frames);
        std::vector<core::CfiFde> storage(section.size() / 16 + 1);
        const core::CfiTable given =
            core::CfiTable::BuildInto(section, module.base + frames->virtualAddress, storage);
        const auto own = module.table.Fdes();
        ASSERT_GT(own.size(), 100u);
        ASSERT_EQ(given.Fdes().size(), own.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            ASSERT_TRUE(given.Fdes()[i].start == own[i].start &&
                        given.Fdes()[i].end == own[i].end &&
                        given.Fdes()[i].offset == own[i].offset)
                << i;
        }
        // The headers alone give the section that the parsed image does.
        const auto fromHeaders = core::FindLoadedEhFrame(
            {reinterpret_cast<const std::uint8_t*>(std::uintptr_t{module.base}), 4096});
        ASSERT_TRUE(fromHeaders.has_value());
        EXPECT_EQ(fromHeaders->virtualAddress, frames->virtualAddress);
        EXPECT_EQ(fromHeaders->Extent(), frames->Extent());
    }
}

TEST(StackWalkLive, WalksAThreadWaitingInTheSystem) {
    using live::SleepingThread;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &SleepingThread, ready, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(ready, INFINITE);
    Sleep(100); // into the wait
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    Process process;
    bool cut = true;
    const std::vector<core::StackFrame> frames = process.Walk(context, cut);
    TerminateThread(thread, 0);
    CloseHandle(thread);
    CloseHandle(ready);

    const OwnSymbols symbols;
    SCOPED_TRACE(symbols.Listing(frames));
    // The thread's own function comes after the system's frames, of which there is at least
    // one in kernelbase (Sleep and SleepEx) between the wait and it.
    const Module& program = process.modules.back();
    const Module* kernelBase = process.ModuleAt(static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(GetModuleHandleW(L"kernelbase.dll"))));
    std::size_t own = frames.size();
    std::size_t inKernelBase = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        if (program.Holds(frames[i].eip) &&
            symbols.Names(frames[i], i == 0).front() == "live::SleepingThread(void*)") {
            own = i;
            break;
        }
        if (kernelBase != nullptr && kernelBase->Holds(frames[i].eip)) {
            ++inKernelBase;
        }
    }
    ASSERT_LT(own, frames.size());
    EXPECT_GE(inKernelBase, 1u);
    EXPECT_FALSE(cut);
}

} // namespace
