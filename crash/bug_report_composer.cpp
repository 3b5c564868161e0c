#include "crash/bug_report_composer.h"

#include "core/bug_report_format.h"
#include "core/bug_report_text.h"
#include "core/command_line.h"
#include "core/disassembly.h"
#include "crash/report_plugins.h"
#include "crash/report_symbols.h"
#include "crash/reporter_guard.h"
#include "crash/settings.h"
#include "win/module_path.h"
#include "win/wide.h"

#include <cpuid.h>

#include <lmcons.h>
#include <tlhelp32.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

/*
 * Memory after a failure. The failure may be that the heap is exhausted or corrupt, or the
 * failing thread may hold the heap's lock, so nothing from here on allocates: every buffer
 * below is committed in Prepare (one VirtualAlloc'd arena, outside every heap), the facts that
 * never change are read at install time into strings that after a failure are only read, and
 * the text is written with core::TextWriter, which only fills buffers. The one lock is our own
 * SRW lock, taken only by the reporter's threads. Our code allocates nothing; the system may,
 * inside some calls (the remote-session query, and path-taking calls such as the free disk
 * space, which convert the path on the process heap), so each header line is computed in a
 * guarded step of its own and a corrupt process heap costs that line, not the report.
 *
 * The one exception is reading names and lines (report_symbols.h), which needs the heap. It runs
 * on the composing thread only, after a thread whose stack it describes has been resumed (a
 * suspended thread may hold the heap's lock), and a failure in it costs only the names: the
 * stacks are written again without them. A heap lock that the failing thread itself holds for
 * ever would stop it, and with it the report; nothing here detects that.
 */

namespace crash {
namespace {

constexpr std::string_view kPendingLine = ">> will be calculated soon";
constexpr std::string_view kReporterVersion = "1.0";
constexpr std::string_view kCompiledWith = "GCC " __VERSION__ ", mingw-w64 " __MINGW64_VERSION_STR;

constexpr std::size_t kHeaderSize = 16 * 1024;
constexpr std::size_t kThreadSectionSize = 16 * 1024;
constexpr std::size_t kPluginSectionSize = 128 * 1024;
constexpr std::size_t kSmallSectionSize = 4 * 1024;
constexpr std::size_t kTextSize = 1024 * 1024;
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kModuleNameSize = 64;
constexpr std::size_t kMaxOtherThreads = 32;
constexpr std::size_t kOtherThreadSectionSize = 8 * 1024;
constexpr std::size_t kThreadNameSize = 64;

enum class SectionKind {
    FailingThread,
    MainThread,
    OtherThread,
    Plugin,
    Registers,
    StackDump,
    Disassembly,
    Reporter
};
enum SectionState : LONG { kPending = 0, kDone = 1, kFailed = 2 };

struct Section {
    SectionKind kind;
    const ReportPlugin* plugin = nullptr;
    std::array<char, 128> title{};
    std::size_t titleSize = 0;
    std::span<char> body;
    std::size_t bodySize = 0;
    DWORD threadId = 0; // for OtherThread
    volatile LONG state = kPending;
};

constexpr std::size_t kMaxSections = 7 + kMaxOtherThreads + kMaxReportPlugins;

// Facts read once at install time.
struct StaticFacts {
    std::string computerName, userName, registeredOwner, operatingSystem, systemLanguage;
    std::string processorLabel, processor, processId, commandLine, executable, execDateTime;
    std::string version;
    std::u16string executableName; // for the module-relative addresses of the executable
    std::wstring executableFolder;
    std::wstring executablePath;
};

struct State {
    bool prepared = false;
    char* arena = nullptr;
    std::span<char> header, crcLine, text;
    std::span<char> sectionMemory;
    std::size_t sectionMemoryUsed = 0;
    std::size_t headerSize = 0;        // the lines before "callstack crc"
    std::size_t headerTailStart = 0;   // the lines after it start here in `header`
    std::size_t headerTailSize = 0;
    std::array<char, 64> crcValue{};
    std::size_t crcSize = 0;
    std::array<Section, kMaxSections> sections{};
    std::size_t sectionCount = 0;
    Section* reporterSection = nullptr;
    volatile LONG revision = 0;
    volatile LONG complete = 0;
    SRWLOCK lock = SRWLOCK_INIT;
    CapturedFailure failure{};
    DWORD mainThreadId = 0;
    DWORD mainStackBase = 0;
    HANDLE mainThread = nullptr;
    std::array<DWORD, 2> reporterThreads{};
    bool symbolsBroken = false; // reading symbols failed once: stacks go on without them
    ReportTimings timings{};
    LONG exceptionNumber = 0;
    bool memoryKnown = false;
    std::uint64_t allocatedMemory = 0, largestFreeBlock = 0;
    StaticFacts facts;
    // The failing thread's frames, kept for the "callstack crc".
    std::array<std::uint32_t, kMaxFrames> frames{};
    std::array<std::array<char16_t, kModuleNameSize>, kMaxFrames> frameModules{};
    std::array<core::CodeLocation, kMaxFrames> locations{};
    std::size_t frameCount = 0;
    char16_t failureModule[kModuleNameSize]{};
    std::array<char, 4096> minimal{};
    std::size_t moduleColumn = core::kMinModuleColumn;
    LONG moduleColumnReport = 0; // the exception number the column was computed for
    DWORD lastListedThread = 0;  // the last thread with a section of its own
    std::size_t threadsLeftOut = 0;
};

// A 32-bit field of the calling thread's thread block (the fs segment on x86).
DWORD ThreadBlockField(DWORD offset) {
    DWORD value;
    __asm__ volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

State& S() {
    static State state;
    return state;
}

std::string Utf8(std::u16string_view text) {
    std::string out(text.size() * 3 + 4, '\0');
    core::TextWriter writer(out);
    writer.AppendUtf16(text);
    out.resize(writer.Size());
    return out;
}

std::string Utf8(const wchar_t* text, std::size_t length) {
    return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// --- Modules, read from the loader's list without taking the loader lock (the failing thread
// may hold it). The list is read as the 32-bit system lays it out; a step reading it runs
// guarded, so a list that changes under us costs at most that step.

struct LoaderString {
    USHORT length;
    USHORT maximumLength;
    const wchar_t* buffer;
};

struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    DWORD base;
    DWORD entryPoint;
    DWORD size;
    LoaderString fullName;
    LoaderString baseName;
};

// The module that holds `address`: its base, its size when asked for, and its file name copied
// into `name` (zero-terminated); false when no module holds it.
bool ModuleOf(DWORD address, DWORD& base, std::span<char16_t> name, DWORD* size = nullptr) {
    const DWORD peb = ThreadBlockField(0x30);
    const DWORD ldr = *reinterpret_cast<const DWORD*>(peb + 0x0c);
    auto* head = reinterpret_cast<const LIST_ENTRY*>(ldr + 0x0c);
    int guard = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && guard < 4096;
         link = link->Flink, ++guard) {
        const auto* entry = reinterpret_cast<const LoaderEntry*>(link);
        if (address >= entry->base && address - entry->base < entry->size) {
            base = entry->base;
            if (size != nullptr) {
                *size = entry->size;
            }
            std::size_t length = entry->baseName.length / sizeof(wchar_t);
            length = std::min(length, name.size() - 1);
            for (std::size_t i = 0; i < length; ++i) {
                name[i] = static_cast<char16_t>(entry->baseName.buffer[i]);
            }
            name[length] = u'\0';
            return true;
        }
    }
    if (!name.empty()) {
        name[0] = u'\0';
    }
    return false;
}

// --- Stacks

struct StackBounds {
    DWORD low, high;
};

bool ReadStackWord(void* context, std::uint32_t address, std::uint32_t& value) {
    const auto* bounds = static_cast<const StackBounds*>(context);
    if (address < bounds->low || address > bounds->high - 4) {
        return false;
    }
    value = *reinterpret_cast<const volatile std::uint32_t*>(address);
    return true;
}

// The stack from `esp` up to `base`, when `esp` plausibly lies in it: every page between the
// stack pointer and the stack's top is committed, so reading there cannot fault.
bool StackRange(DWORD esp, DWORD base, StackBounds& bounds) {
    if (base == 0 || esp >= base || base - esp > 256 * 1024 * 1024) {
        return false;
    }
    bounds = {esp, base};
    return true;
}

// A thread's code addresses, innermost first, and with `framesLeftOut` how many more the chain
// holds. Allocates nothing: it runs while the thread is suspended, and that thread may hold the
// heap's lock.
std::size_t WalkStack(const CONTEXT& context, DWORD stackBase, std::span<std::uint32_t> frames,
                      std::size_t* framesLeftOut = nullptr) {
    StackBounds bounds{};
    frames[0] = context.Eip;
    if (framesLeftOut != nullptr) {
        *framesLeftOut = 0;
    }
    if (!StackRange(context.Esp, stackBase, bounds)) {
        return 1;
    }
    return core::WalkFrameChain(context.Eip, context.Ebp, bounds.low, bounds.high, ReadStackWord,
                                &bounds, frames, framesLeftOut);
}

// The module column of this report's stacks: as wide as the longest name in the loader's list,
// which the "modules" section lists too, so that every stack of the report lines up. Computed
// once per report, read from the list without the loader lock like ModuleOf.
std::size_t ModuleColumn() {
    State& s = S();
    if (s.moduleColumnReport != s.exceptionNumber) {
        const DWORD peb = ThreadBlockField(0x30);
        const DWORD ldr = *reinterpret_cast<const DWORD*>(peb + 0x0c);
        auto* head = reinterpret_cast<const LIST_ENTRY*>(ldr + 0x0c);
        std::size_t longest = 0;
        int guard = 0;
        for (const LIST_ENTRY* link = head->Flink; link != head && guard < 4096;
             link = link->Flink, ++guard) {
            const auto* entry = reinterpret_cast<const LoaderEntry*>(link);
            longest = std::max<std::size_t>(longest, entry->baseName.length / sizeof(wchar_t));
        }
        // A name is kept to kModuleNameSize - 1 characters (ModuleOf).
        s.moduleColumn = core::ModuleColumnWidth(std::min(longest, kModuleNameSize - 1));
        s.moduleColumnReport = s.exceptionNumber;
    }
    return s.moduleColumn;
}

// Writes one call-stack line per frame, with names and lines unless reading them failed
// before, and a last line for the frames left out; keeps the frames for the crc when `keep` is
// set.
void WriteFrames(core::TextWriter& out, std::span<const std::uint32_t> frames, bool keep,
                 std::size_t framesLeftOut = 0) {
    State& s = S();
    const core::CallStackLayout layout{BooleanSetting(u"ShowRelAddrs"),
                                       BooleanSetting(u"ShowRelLines"), ModuleColumn()};
    const bool hideUgly = BooleanSetting(u"HideUglyItems");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::array<char16_t, kModuleNameSize> localName{};
        std::span<char16_t> name = keep ? std::span<char16_t>(s.frameModules[i]) : localName;
        DWORD base = 0, size = 0;
        const bool known = ModuleOf(frames[i], base, name, &size);
        core::CallStackEntry entry;
        entry.address = frames[i];
        entry.module = known ? std::u16string_view(name.data()) : std::u16string_view();
        entry.moduleOffset = known ? frames[i] - base : frames[i];
        if (keep) {
            s.frames[i] = frames[i];
            s.locations[i] = {entry.module, entry.moduleOffset};
            s.frameCount = i + 1;
        }
        // A return address points after its call: the call's own line is the one before it.
        const std::uint32_t lookup =
            i > 0 && entry.moduleOffset > 0 ? entry.moduleOffset - 1 : entry.moduleOffset;
        core::SymbolInfo info;
        if (known && !s.symbolsBroken) {
            info = DescribeCode(base, size, lookup);
        }
        entry.function = info.function;
        entry.hasFunctionOffset = info.functionOffset.has_value();
        entry.functionOffset = info.functionOffset.value_or(0) + (lookup != entry.moduleOffset);
        entry.unit = info.unit;
        entry.line = info.line.value_or(0);
        entry.hasLineDistance = info.lineDistance.has_value();
        entry.lineDistance = info.lineDistance.value_or(0);
        if (hideUgly && entry.function.empty() && entry.unit.empty() && entry.line == 0) {
            continue;
        }
        out.Append("  ");
        core::AppendCallStackEntry(out, entry, layout);
    }
    if (framesLeftOut > 0) {
        out.Append("  ");
        core::AppendFramesLeftOutLine(out, framesLeftOut);
    }
}

// The NT thread queries: the name (no allocation, unlike GetThreadDescription, whose result
// comes from the heap) and the thread block, for another thread's stack top.
using QueryThreadFunction = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
QueryThreadFunction gQueryThread = nullptr;
constexpr int kThreadBasicInformation = 0;
constexpr int kThreadNameInformation = 38;

struct ThreadBasicInformation {
    LONG exitStatus;
    void* tebBaseAddress;
    void* uniqueProcess;
    void* uniqueThread;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};

// The thread's description as UTF-8 into `out`; empty when it has none.
void ThreadName(DWORD threadId, core::TextWriter& out) {
    if (gQueryThread == nullptr) {
        return;
    }
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (thread == nullptr) {
        return;
    }
    // A counted string (length, maximum, buffer) followed by the text it points into.
    alignas(8) std::array<std::uint8_t, 8 + 2 * kThreadNameSize> buffer{};
    ULONG returned = 0;
    if (gQueryThread(thread, kThreadNameInformation, buffer.data(),
                     static_cast<ULONG>(buffer.size()), &returned) >= 0) {
        const auto* name = reinterpret_cast<const LoaderString*>(buffer.data());
        const std::size_t length = name->length / sizeof(wchar_t);
        const auto* text = reinterpret_cast<const std::uint8_t*>(name->buffer);
        if (length > 0 && text >= buffer.data() &&
            text + length * 2 <= buffer.data() + buffer.size()) {
            out.AppendOutsideUtf16(
                std::u16string_view(reinterpret_cast<const char16_t*>(name->buffer), length));
        }
    }
    ::CloseHandle(thread);
}

// The top of another thread's stack, from its thread block; 0 when unknown.
DWORD StackBaseOf(HANDLE thread) {
    ThreadBasicInformation basic{};
    if (gQueryThread == nullptr ||
        gQueryThread(thread, kThreadBasicInformation, &basic, sizeof(basic), nullptr) < 0 ||
        basic.tebBaseAddress == nullptr) {
        return 0;
    }
    return *reinterpret_cast<const volatile DWORD*>(static_cast<const char*>(basic.tebBaseAddress) +
                                                    4);
}

// A suspended thread is resumed even when reading it fails (the guard returns to the caller,
// which resumes it).
HANDLE gSuspendedThread = nullptr;

// Another thread's call stack: suspended only while its registers and frames are read, then
// the frames are described with the thread running again.
void WriteThreadStack(core::TextWriter& out, HANDLE thread, DWORD stackBase) {
    if (::SuspendThread(thread) == static_cast<DWORD>(-1)) {
        out.Append("  >> the thread could not be stopped to read its stack\r\n");
        return;
    }
    gSuspendedThread = thread;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    std::array<std::uint32_t, kMaxFrames> frames{};
    std::size_t count = 0;
    std::size_t leftOut = 0;
    if (::GetThreadContext(thread, &context)) {
        count = WalkStack(context, stackBase, frames, &leftOut);
    }
    ::ResumeThread(thread);
    gSuspendedThread = nullptr;
    if (count == 0) {
        out.Append("  >> the thread's registers could not be read\r\n");
        return;
    }
    WriteFrames(out, std::span<const std::uint32_t>(frames.data(), count), false, leftOut);
}

// --- Sections

void WriteFailingThread(core::TextWriter& out) {
    const State& s = S();
    std::array<std::uint32_t, kMaxFrames> frames{};
    std::size_t leftOut = 0;
    const std::size_t count = WalkStack(s.failure.context, s.failure.stackBase, frames, &leftOut);
    WriteFrames(out, std::span<const std::uint32_t>(frames.data(), count), true, leftOut);
}

void WriteMainThread(core::TextWriter& out) {
    const State& s = S();
    WriteThreadStack(out, s.mainThread, s.mainStackBase);
}

void WriteOtherThread(core::TextWriter& out, DWORD threadId) {
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                     THREAD_QUERY_LIMITED_INFORMATION | THREAD_QUERY_INFORMATION,
                                 FALSE, threadId);
    if (thread == nullptr) {
        out.Append("  >> the thread has ended\r\n");
    } else {
        WriteThreadStack(out, thread, StackBaseOf(thread));
        ::CloseHandle(thread);
    }
    const State& s = S();
    if (threadId == s.lastListedThread && s.threadsLeftOut > 0) {
        core::AppendThreadsLeftOutLine(out, s.threadsLeftOut);
    }
}

// The code around the failure address, read with ReadProcessMemory, which reports a page it
// cannot read instead of faulting.
bool ReadCode(DWORD address, std::span<std::uint8_t> out) {
    SIZE_T read = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address),
                               out.data(), out.size(), &read) &&
           read == out.size();
}

std::array<std::uint8_t, 64 * 1024> gCode;

void WriteDisassemblySection(core::TextWriter& out) {
    const State& s = S();
    const DWORD address = s.failure.address;
    const unsigned limit = static_cast<unsigned>(std::max(1, IntegerSetting(u"LimitDisAsm")));
    std::array<char, kSmallSectionSize> lines{};
    DWORD base = 0, size = 0;
    std::array<char16_t, kModuleNameSize> name{};
    std::optional<core::FunctionSymbol> function;
    if (!s.symbolsBroken && ModuleOf(address, base, name, &size)) {
        function = ExecutableFunction(base, address - base);
    }
    if (function) {
        // The whole function, cut at the buffer's size (from its start, to keep the decoding in
        // step with the instructions).
        const DWORD start = base + function->rva;
        const std::size_t length = std::min<std::size_t>(function->size, gCode.size());
        if (address - start < length && ReadCode(start, std::span(gCode.data(), length))) {
            const std::size_t written = core::WriteDisassembly(
                std::span<const std::uint8_t>(gCode.data(), length), start, address, limit, lines);
            if (written > 0) {
                out.Append(std::string_view(lines.data(), written));
                return;
            }
        }
    }
    // No function known: decode from the farthest start (within a bound) before the address
    // whose instructions run into the address itself, else from the address.
    constexpr DWORD kBefore = 32;
    DWORD after = 96; // room for the lines after the failure line
    while (after > 0 && !ReadCode(address, std::span(gCode.data(), after))) {
        after /= 2;
    }
    if (after == 0) {
        out.Append(">> the code at the failure address cannot be read");
        return;
    }
    DWORD back = kBefore;
    for (; back > 0; --back) {
        if (address < back || !ReadCode(address - back, std::span(gCode.data(), back + after))) {
            continue;
        }
        DWORD at = 0;
        while (at < back) {
            const core::X86Instruction instruction = core::DecodeX86(
                std::span<const std::uint8_t>(gCode.data() + at, back + after - at),
                address - back + at, std::span<char>(lines.data(), lines.size()));
            at += std::max<DWORD>(1, instruction.length);
        }
        if (at == back) {
            break;
        }
    }
    if (back == 0 && !ReadCode(address, std::span(gCode.data(), after))) {
        out.Append(">> the code at the failure address cannot be read");
        return;
    }
    const std::size_t written =
        core::WriteDisassembly(std::span<const std::uint8_t>(gCode.data(), back + after),
                               address - back, address, limit, lines);
    if (written == 0) {
        out.Append(">> the code at the failure address cannot be decoded");
        return;
    }
    out.Append(">> the failing function's extent is not known: decoded from ");
    if (back > 0) {
        out.AppendDecimal(back);
        out.Append(" bytes before the failure address\r\n");
    } else {
        out.Append("the failure address\r\n");
    }
    out.Append(std::string_view(lines.data(), written));
}

void WriteRegisters(core::TextWriter& out) {
    const CONTEXT& c = S().failure.context;
    core::AppendRegisterBlock(out, {c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi, c.Edi, c.Eip, c.Esp, c.Ebp});
}

void WriteStackDump(core::TextWriter& out) {
    const CapturedFailure& f = S().failure;
    StackBounds bounds{};
    if (!StackRange(f.context.Esp, f.stackBase, bounds)) {
        out.Append(">> the stack pointer lies outside the thread's stack\r\n");
        return;
    }
    std::array<std::uint8_t, core::kStackDumpLines * core::kStackDumpBytesPerLine> bytes{};
    const std::size_t size = std::min<std::size_t>(bytes.size(), bounds.high - bounds.low);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = *reinterpret_cast<const volatile std::uint8_t*>(bounds.low + i);
    }
    core::AppendStackDump(out, bounds.low, std::span<const std::uint8_t>(bytes.data(), size));
}

void WriteReporterFailures(core::TextWriter&) {} // filled by NoteReporterFailure

// A section's body ends without a line break of its own.
std::size_t TrimLineBreaks(std::string_view body) {
    std::size_t size = body.size();
    while (size >= 2 && body.substr(size - 2, 2) == core::kLineBreak) {
        size -= 2;
    }
    return size;
}

// The sections that read names and lines, and can do without them.
bool UsesSymbols(const Section& section) {
    return section.kind == SectionKind::FailingThread || section.kind == SectionKind::MainThread ||
           section.kind == SectionKind::OtherThread || section.kind == SectionKind::Disassembly;
}

void ResumeSuspendedThread() {
    if (gSuspendedThread != nullptr) {
        ::ResumeThread(gSuspendedThread);
        gSuspendedThread = nullptr;
    }
}

std::string_view StepName(const Section& section) {
    switch (section.kind) {
    case SectionKind::FailingThread:
        return "reading the failing thread's call stack";
    case SectionKind::MainThread:
        return "reading the main thread's call stack";
    case SectionKind::OtherThread:
        return "reading the thread's call stack";
    case SectionKind::Plugin:
        return "running the report plug-in";
    case SectionKind::Registers:
        return "reading the registers";
    case SectionKind::StackDump:
        return "reading the stack";
    case SectionKind::Disassembly:
        return "disassembling the failing code";
    case SectionKind::Reporter:
        break;
    }
    return "composing";
}

Section& AddSection(SectionKind kind, std::size_t bodySize) {
    State& s = S();
    Section& section = s.sections[s.sectionCount++];
    section.kind = kind;
    const std::size_t room = s.sectionMemory.size() - s.sectionMemoryUsed;
    section.body = s.sectionMemory.subspan(s.sectionMemoryUsed, std::min(bodySize, room));
    s.sectionMemoryUsed += section.body.size();
    return section;
}

void SetTitle(Section& section, std::string_view title) {
    core::TextWriter writer(section.title);
    writer.Append(title);
    section.titleSize = writer.Size();
}

void MarkDone(Section& section, LONG state) {
    State& s = S();
    ::AcquireSRWLockExclusive(&s.lock);
    section.state = state;
    ::InterlockedIncrement(&s.revision);
    ::ReleaseSRWLockExclusive(&s.lock);
    ReportTimings& t = s.timings;
    if (t.count < ReportTimings::kMaxSections) {
        ReportTimings::Entry& entry = t.sections[t.count];
        const std::size_t length = std::min(section.titleSize, sizeof(entry.title) - 1);
        std::copy_n(section.title.data(), length, entry.title);
        entry.title[length] = '\0';
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        entry.done = now.QuadPart;
        ::InterlockedIncrement(&t.count);
    }
}

// --- Header facts

std::string OperatingSystemName() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto getVersion = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (getVersion == nullptr || getVersion(&info) != 0) {
        return "Windows";
    }
    std::string name = "Windows";
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    const bool server = info.wProductType != VER_NT_WORKSTATION;
    if (major == 10) {
        name += server ? " Server" : (info.dwBuildNumber >= 22000 ? " 11" : " 10");
    } else if (major == 6 && minor == 3) {
        name += server ? " Server 2012 R2" : " 8.1";
    } else if (major == 6 && minor == 2) {
        name += server ? " Server 2012" : " 8";
    } else if (major == 6 && minor == 1) {
        name += server ? " Server 2008 R2" : " 7";
    } else if (major == 6 && minor == 0) {
        name += server ? " Server 2008" : " Vista";
    }
    name += " (" + std::to_string(major) + "." + std::to_string(minor) + " build " +
            std::to_string(info.dwBuildNumber);
    if (info.szCSDVersion[0] != L'\0') {
        name += ", " + Utf8(info.szCSDVersion, wcslen(info.szCSDVersion));
    }
    name += ")";
    using WineVersionFunction = const char*(CDECL*)();
    auto wineVersion = reinterpret_cast<WineVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (wineVersion != nullptr) {
        name += " under Wine ";
        name += wineVersion();
    }
    return name;
}

std::string LanguageName() {
    const LCID locale = MAKELCID(::GetSystemDefaultUILanguage(), SORT_DEFAULT);
    wchar_t name[128] = {};
    const int length = ::GetLocaleInfoW(locale, LOCALE_SENGLANGUAGE, name, 128);
    return length > 1 ? Utf8(name, static_cast<std::size_t>(length - 1)) : std::string();
}

std::string ProcessorName() {
    unsigned int regs[12] = {};
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004u) {
        return "unknown processor";
    }
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &regs[leaf * 4], &regs[leaf * 4 + 1], &regs[leaf * 4 + 2],
                    &regs[leaf * 4 + 3]);
    }
    std::string name(reinterpret_cast<const char*>(regs), sizeof(regs));
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    const std::size_t first = name.find_first_not_of(' ');
    return first == std::string::npos ? "unknown processor" : name.substr(first);
}

// Whether the process's token holds the Administrators group, also for deny only: a member
// whose process is not elevated has it so, and CheckTokenMembership would say no for him.
bool UserIsAdministrator() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    bool admin = false;
    if (size > 0 && ::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
        std::vector<core::TokenGroup> list;
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            const SID_AND_ATTRIBUTES& group = groups->Groups[i];
            if (::IsValidSid(group.Sid)) {
                list.push_back({{static_cast<const std::uint8_t*>(group.Sid),
                                 static_cast<std::size_t>(::GetLengthSid(group.Sid))},
                                group.Attributes});
            }
        }
        admin = core::HoldsAdministratorsGroup(list);
    }
    ::CloseHandle(token);
    return admin;
}

std::string UserName() {
    wchar_t name[UNLEN + 1] = {};
    DWORD length = UNLEN + 1;
    std::string text = ::GetUserNameW(name, &length) && length > 0
                           ? Utf8(name, length - 1)
                           : std::string();
    if (UserIsAdministrator()) {
        text += " <admin>";
    }
    return text;
}

std::string RegisteredOwner() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                        KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t owner[256] = {};
    DWORD size = sizeof(owner) - sizeof(wchar_t);
    DWORD type = 0;
    std::string text;
    if (::RegQueryValueExW(key, L"RegisteredOwner", nullptr, &type,
                           reinterpret_cast<BYTE*>(owner), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        text = Utf8(owner, wcsnlen(owner, size / sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
    return text;
}

// "1.2.3.4" from the executable's version information, or empty when it carries none. The
// version DLL is no KnownDLL, so it is loaded by its full path in the system folder.
std::string ExecutableVersion(const std::wstring& path) {
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    const std::wstring dll = std::wstring(system, length) + L"\\version.dll";
    HMODULE version = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (version == nullptr) {
        return {};
    }
    using SizeFunction = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFunction = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFunction = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    auto getSize = reinterpret_cast<SizeFunction>(
        reinterpret_cast<void*>(::GetProcAddress(version, "GetFileVersionInfoSizeW")));
    auto getInfo = reinterpret_cast<InfoFunction>(
        reinterpret_cast<void*>(::GetProcAddress(version, "GetFileVersionInfoW")));
    auto query = reinterpret_cast<QueryFunction>(
        reinterpret_cast<void*>(::GetProcAddress(version, "VerQueryValueW")));
    std::string text;
    DWORD handle = 0;
    const DWORD size = getSize && getInfo && query ? getSize(path.c_str(), &handle) : 0;
    if (size > 0) {
        std::string data(size, '\0');
        void* fixed = nullptr;
        UINT fixedSize = 0;
        if (getInfo(path.c_str(), 0, size, data.data()) &&
            query(data.data(), L"\\", &fixed, &fixedSize) && fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
            const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
            text = std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                   std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                   std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
                   std::to_string(LOWORD(info->dwFileVersionLS));
        }
    }
    ::FreeLibrary(version);
    return text;
}

std::string ExecDateTime(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    SYSTEMTIME utc{}, local{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        !::FileTimeToSystemTime(&data.ftLastWriteTime, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return {};
    }
    std::array<char, 32> buffer{};
    core::TextWriter writer(buffer);
    core::AppendDateTimeToMinute(writer, {local.wYear, local.wMonth, local.wDay, local.wHour,
                                          local.wMinute, local.wSecond, local.wMilliseconds});
    return std::string(writer.View());
}

void ReadStaticFacts(StaticFacts& facts) {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(computer, &computerLength)) {
        facts.computerName = Utf8(computer, computerLength);
    }
    facts.userName = UserName();
    facts.registeredOwner = RegisteredOwner();
    facts.operatingSystem = OperatingSystemName();
    facts.systemLanguage = LanguageName();
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    facts.processor = ProcessorName();
    if (system.dwNumberOfProcessors > 1) {
        facts.processorLabel = "processors";
        facts.processor = std::to_string(system.dwNumberOfProcessors) + "x " + facts.processor;
    } else {
        facts.processorLabel = "processor";
    }
    facts.processId = std::to_string(::GetCurrentProcessId());
    const wchar_t* commandLine = ::GetCommandLineW();
    const std::u16string_view line(reinterpret_cast<const char16_t*>(commandLine),
                                   wcslen(commandLine));
    if (core::ArgumentCount(line) > 0) {
        facts.commandLine = Utf8(line);
    }
    const std::u16string modulePath = win::ModulePath();
    std::wstring path(reinterpret_cast<const wchar_t*>(modulePath.data()), modulePath.size());
    facts.executableName = std::u16string(FileNameOf(modulePath));
    facts.executable = Utf8(facts.executableName);
    facts.executableFolder = path.substr(0, path.size() - facts.executableName.size());
    facts.execDateTime = ExecDateTime(path);
    facts.version = ExecutableVersion(path);
    facts.executablePath = std::move(path);
}

std::uint64_t FileTimeValue(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The header's dynamic lines are computed one by one, each guarded: a line whose computation
// fails is left out and the header goes on.
template <typename F> void GuardedLine(F&& line) {
    std::uint32_t code = 0;
    RunGuarded(line, code);
}

void WriteHeader(core::TextWriter& out) {
    State& s = S();
    const StaticFacts& facts = s.facts;
    const CapturedFailure& f = s.failure;
    std::array<char, 256> value{};
    core::TextWriter v(value);

    GuardedLine([&] {
        FILETIME local{};
        SYSTEMTIME time{};
        v.Clear();
        if (::FileTimeToLocalFileTime(&f.time, &local) && ::FileTimeToSystemTime(&local, &time)) {
            core::AppendDateTime(v, {time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                                     time.wSecond, time.wMilliseconds});
        }
        out.AppendHeaderLine("date/time", v.View());
    });
    out.AppendHeaderLine("computer name", facts.computerName);
    GuardedLine([&] {
        if (::GetSystemMetrics(SM_REMOTESESSION) == 0) {
            return;
        }
        // Not a KnownDLL: only from the system folder, loaded at install time (Prepare).
        HMODULE wts = ::GetModuleHandleW(L"wtsapi32.dll");
        using QueryFunction = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
        using FreeFunction = void(WINAPI*)(PVOID);
        auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
            wts ? ::GetProcAddress(wts, "WTSQuerySessionInformationW") : nullptr));
        auto release = reinterpret_cast<FreeFunction>(
            reinterpret_cast<void*>(wts ? ::GetProcAddress(wts, "WTSFreeMemory") : nullptr));
        LPWSTR name = nullptr;
        DWORD bytes = 0;
        constexpr int kClientName = 10; // WTSClientName
        if (query && release && query(nullptr, static_cast<DWORD>(-1), kClientName, &name,
                                      &bytes)) {
            v.Clear();
            v.AppendUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(name),
                                              wcsnlen(name, bytes / sizeof(wchar_t))));
            release(name);
            if (v.Size() > 0) {
                out.AppendHeaderLine("wts client name", v.View());
            }
        }
    });
    out.AppendHeaderLine("user name", facts.userName);
    out.AppendHeaderLine("registered owner", facts.registeredOwner);
    out.AppendHeaderLine("operating system", facts.operatingSystem);
    out.AppendHeaderLine("system language", facts.systemLanguage);
    GuardedLine([&] {
        v.Clear();
        core::AppendDuration(v, ::GetTickCount64());
        out.AppendHeaderLine("system up time", v.View());
    });
    GuardedLine([&] {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
            const std::uint64_t now = FileTimeValue(f.time), start = FileTimeValue(created);
            v.Clear();
            core::AppendDuration(v, now > start ? (now - start) / 10000 : 0);
            out.AppendHeaderLine("program up time", v.View());
        }
    });
    out.AppendHeaderLine(facts.processorLabel, facts.processor);
    GuardedLine([&] {
        MEMORYSTATUSEX memory{};
        memory.dwLength = sizeof(memory);
        if (::GlobalMemoryStatusEx(&memory)) {
            v.Clear();
            core::AppendMegabytes(v, memory.ullAvailPhys);
            v.Append(" free of ");
            core::AppendMegabytes(v, memory.ullTotalPhys);
            out.AppendHeaderLine("physical memory", v.View());
        }
    });
    GuardedLine([&] {
        ULARGE_INTEGER available{}, total{}, free{};
        if (::GetDiskFreeSpaceExW(facts.executableFolder.c_str(), &available, &total, &free)) {
            v.Clear();
            core::AppendMegabytes(v, available.QuadPart);
            v.Append(" free of ");
            core::AppendMegabytes(v, total.QuadPart);
            out.AppendHeaderLine("free disk space", v.View());
        }
    });
    GuardedLine([&] {
        v.Clear();
        v.AppendDecimal(static_cast<std::uint64_t>(::GetSystemMetrics(SM_CXSCREEN)));
        v.Append('x');
        v.AppendDecimal(static_cast<std::uint64_t>(::GetSystemMetrics(SM_CYSCREEN)));
        HDC screen = ::GetDC(nullptr);
        if (screen != nullptr) {
            v.Append(", ");
            v.AppendDecimal(static_cast<std::uint64_t>(::GetDeviceCaps(screen, BITSPIXEL)));
            v.Append(" bit");
            ::ReleaseDC(nullptr, screen);
        }
        out.AppendHeaderLine("display mode", v.View());
    });
    out.AppendHeaderLine("process id", facts.processId);
    if (s.memoryKnown) {
        v.Clear();
        core::AppendMegabytes(v, s.allocatedMemory);
        out.AppendHeaderLine("allocated memory", v.View());
        v.Clear();
        core::AppendMegabytes(v, s.largestFreeBlock);
        out.AppendHeaderLine("largest free block", v.View());
    }
    if (!facts.commandLine.empty()) {
        out.AppendHeaderLine("command line", facts.commandLine);
    }
    out.AppendHeaderLine(core::kExecutableLabel, facts.executable);
    out.AppendHeaderLine(core::kExecDateTimeLabel, facts.execDateTime);
    if (!facts.version.empty()) {
        out.AppendHeaderLine(core::kVersionLabel, facts.version);
    }
    out.AppendHeaderLine("compiled with", kCompiledWith);
    out.AppendHeaderLine("reporter version", kReporterVersion);
}

void WriteHeaderTail(core::TextWriter& out) {
    State& s = S();
    const CapturedFailure& f = s.failure;
    std::array<char, 32> number{};
    core::TextWriter n(number);
    n.AppendDecimal(static_cast<std::uint64_t>(s.exceptionNumber));
    out.AppendHeaderLine("exception number", n.View());

    std::array<char, 1280> message{};
    core::TextWriter m(message);
    std::string_view className;
    if (f.code != 0) {
        className = core::StructuredExceptionClass(f.code);
        DWORD base = 0;
        ModuleOf(f.address, base, s.failureModule);
        core::StructuredException exception{f.code, f.address, s.failureModule};
        exception.accessKind = static_cast<std::uint32_t>(f.accessKind);
        exception.accessAddress = static_cast<std::uint32_t>(f.accessAddress);
        exception.hasAccessDetails = f.hasAccessDetails;
        core::AppendStructuredExceptionMessage(m, exception);
    } else {
        className = f.className.data();
        m.Append(f.message.data());
    }
    out.AppendHeaderLine(core::kExceptionClassLabel, className);
    if (m.View() != className && m.Size() > 0) {
        out.AppendHeaderLine("exception message", m.View());
    }
}

// Appends the report as far as computed into `out`.
void Assemble(core::TextWriter& out, bool complete) {
    State& s = S();
    out.Append(std::string_view(s.header.data(), s.headerSize));
    out.AppendHeaderLine(core::kCallstackCrcLabel,
                         complete && s.crcSize > 0 ? std::string_view(s.crcValue.data(), s.crcSize)
                                                   : std::string_view("will be calculated soon"));
    out.Append(std::string_view(s.header.data() + s.headerTailStart, s.headerTailSize));
    for (std::size_t i = 0; i < s.sectionCount; ++i) {
        const Section& section = s.sections[i];
        if (section.kind == SectionKind::Reporter && section.bodySize == 0) {
            continue;
        }
        out.Append(std::string_view(section.title.data(), section.titleSize));
        out.Append(":\r\n");
        if (section.state == kPending) {
            out.Append(kPendingLine);
        } else {
            out.Append(std::string_view(section.body.data(), section.bodySize));
        }
        out.Append(core::kLineBreak);
    }
}

// A section for every other thread of the process, in the system's order, except the
// reporter's own. The snapshot is taken by the system outside the process heap.
void AddOtherThreads(DWORD failingThreadId) {
    State& s = S();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    const DWORD process = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    std::size_t added = 0;
    s.threadsLeftOut = 0;
    s.lastListedThread = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        const DWORD id = entry.th32ThreadID;
        if (entry.th32OwnerProcessID != process || id == failingThreadId || id == s.mainThreadId ||
            id == s.reporterThreads[0] || id == s.reporterThreads[1]) {
            continue;
        }
        if (added == kMaxOtherThreads) {
            // Counted for the last listed thread's section, which says how many are missing.
            ++s.threadsLeftOut;
            continue;
        }
        std::array<char, 4 * kThreadNameSize> name{};
        core::TextWriter n(name);
        ThreadName(id, n);
        std::array<char, 128> title{};
        core::TextWriter t(title);
        core::AppendThreadTitle(t, n.View(), id);
        Section& section = AddSection(SectionKind::OtherThread, kOtherThreadSectionSize);
        section.threadId = id;
        SetTitle(section, t.View());
        s.lastListedThread = id;
        ++added;
    }
    ::CloseHandle(snapshot);
}

} // namespace

const ReportTimings& CurrentReportTimings() {
    return S().timings;
}

void BugReportComposer::NoteReporterThreads(DWORD handler, DWORD composer) {
    S().reporterThreads = {handler, composer};
}

DWORD CurrentStackBase() { return ThreadBlockField(4); }

void BugReportComposer::NoteMemoryState() {
    State& s = S();
    std::uint32_t code = 0;
    auto measure = [&] {
        // One pass over the address space: committed private memory, and the largest gap.
        MEMORY_BASIC_INFORMATION region{};
        DWORD address = 0x10000;
        while (address < 0xFFFF0000u &&
               ::VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof(region)) ==
                   sizeof(region) &&
               region.RegionSize > 0) {
            if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
                s.allocatedMemory += region.RegionSize;
            } else if (region.State == MEM_FREE && region.RegionSize > s.largestFreeBlock) {
                s.largestFreeBlock = region.RegionSize;
            }
            const DWORD next = reinterpret_cast<DWORD>(region.BaseAddress) +
                               static_cast<DWORD>(region.RegionSize);
            if (next <= address) {
                break;
            }
            address = next;
        }
        s.memoryKnown = true;
    };
    RunGuarded(measure, code);
}

BugReportComposer& Composer() {
    static BugReportComposer composer;
    return composer;
}

bool BugReportComposer::Prepare() {
    State& s = S();
    if (s.prepared) {
        return true;
    }
    const std::size_t sectionMemory =
        2 * kThreadSectionSize + kMaxOtherThreads * kOtherThreadSectionSize +
        kMaxReportPlugins * kPluginSectionSize + 5 * kSmallSectionSize;
    const std::size_t total = kHeaderSize + sectionMemory + kTextSize;
    s.arena = static_cast<char*>(
        ::VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (s.arena == nullptr) {
        return false;
    }
    s.header = {s.arena, kHeaderSize};
    s.sectionMemory = {s.arena + kHeaderSize, sectionMemory};
    s.text = {s.arena + kHeaderSize + sectionMemory, kTextSize};

    s.mainThreadId = ::GetCurrentThreadId();
    s.mainStackBase = CurrentStackBase();
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                      &s.mainThread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    ReadStaticFacts(s.facts);
    NoteExecutableForSymbols(s.facts.executablePath.c_str(),
                             reinterpret_cast<DWORD>(::GetModuleHandleW(nullptr)));
    gQueryThread = reinterpret_cast<QueryThreadFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    s.timings.frequency = frequency.QuadPart;

    // The remote-session query needs this DLL after a failure, when loading it could deadlock
    // on the loader lock; it is no KnownDLL, so only the system folder's copy is taken.
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const std::wstring dll = std::wstring(system, length) + L"\\wtsapi32.dll";
        ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    s.prepared = true;
    return true;
}

void BugReportComposer::Begin(const CapturedFailure& failure) {
    State& s = S();
    s.failure = failure;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    s.timings.begun = now.QuadPart;
    ::InterlockedIncrement(&s.exceptionNumber);

    core::TextWriter header(s.header);
    std::uint32_t code = 0;
    auto head = [&] { WriteHeader(header); };
    if (!RunGuarded(head, code)) {
        header.Append(">> the header could not be completed\r\n");
    }
    s.headerSize = header.Size();
    s.headerTailStart = header.Size();
    auto tail = [&] { WriteHeaderTail(header); };
    if (!RunGuarded(tail, code)) {
        header.AppendHeaderLine(core::kExceptionClassLabel, "unknown");
    }
    s.headerTailSize = header.Size() - s.headerTailStart;

    std::array<char, 128> title{};
    core::TextWriter t(title);
    std::array<char, 4 * kThreadNameSize> name{};
    core::TextWriter n(name);
    const bool inMainThread = failure.threadId == s.mainThreadId;
    if (!inMainThread) {
        ThreadName(failure.threadId, n);
    }
    core::AppendThreadTitle(t, inMainThread ? "main thread" : n.View(), failure.threadId);
    SetTitle(AddSection(SectionKind::FailingThread, kThreadSectionSize), t.View());
    if (!inMainThread && s.mainThread != nullptr) {
        t.Clear();
        core::AppendThreadTitle(t, "main thread", s.mainThreadId);
        SetTitle(AddSection(SectionKind::MainThread, kThreadSectionSize), t.View());
    }
    if (BooleanSetting(u"ListThreads")) {
        AddOtherThreads(failure.threadId);
    }
    // The plug-ins listed in Plugins, in its order.
    std::u16string_view list = StoredText(u"Plugins");
    while (!list.empty()) {
        const std::size_t bar = list.find(u'|');
        const ReportPlugin* plugin = FindReportPlugin(list.substr(0, bar));
        if (plugin != nullptr && s.sectionCount < kMaxSections - 4) {
            Section& section = AddSection(SectionKind::Plugin, kPluginSectionSize);
            section.plugin = plugin;
            t.Clear();
            t.AppendUtf16(plugin->name);
            SetTitle(section, t.View());
        }
        list = bar == std::u16string_view::npos ? std::u16string_view() : list.substr(bar + 1);
    }
    if (BooleanSetting(u"CpuRegs")) {
        SetTitle(AddSection(SectionKind::Registers, kSmallSectionSize), "cpu registers");
    }
    if (BooleanSetting(u"StackDump")) {
        SetTitle(AddSection(SectionKind::StackDump, kSmallSectionSize), "stack dump");
    }
    if (BooleanSetting(u"ShowDisAsm")) {
        SetTitle(AddSection(SectionKind::Disassembly, kSmallSectionSize), "disassembling");
    }
    Section& reporter = AddSection(SectionKind::Reporter, kSmallSectionSize);
    SetTitle(reporter, "crash reporter");
    reporter.state = kDone;
    s.reporterSection = &reporter;
    ::InterlockedIncrement(&s.revision);
}

namespace {

// Computes one section into its body, guarded: a failing step leaves an error line naming it.
void ComputeSection(Section& section) {
    State& s = S();
    core::TextWriter body(section.body);
    std::uint32_t code = 0;
    auto step = [&] {
        switch (section.kind) {
        case SectionKind::FailingThread:
            WriteFailingThread(body);
            break;
        case SectionKind::MainThread:
            WriteMainThread(body);
            break;
        case SectionKind::OtherThread:
            WriteOtherThread(body, section.threadId);
            break;
        case SectionKind::Plugin: {
            const std::size_t size = section.plugin->routine(section.body);
            body.Clear();
            body.Append(std::string_view(section.body.data(),
                                         std::min(size, section.body.size())));
            break;
        }
        case SectionKind::Registers:
            WriteRegisters(body);
            break;
        case SectionKind::StackDump:
            WriteStackDump(body);
            break;
        case SectionKind::Disassembly:
            WriteDisassemblySection(body);
            break;
        case SectionKind::Reporter:
            WriteReporterFailures(body);
            break;
        }
    };
    bool done = RunGuarded(step, code);
    if (!done && !s.symbolsBroken && UsesSymbols(section)) {
        // Most likely the symbols (they need the heap): once more without them, and the
        // section says what went wrong.
        ResumeSuspendedThread();
        s.symbolsBroken = true;
        const std::uint32_t symbolsCode = code;
        body.Clear();
        done = RunGuarded(step, code);
        if (done) {
            if (body.Size() > 0 && !body.View().ends_with(core::kLineBreak)) {
                body.Append(core::kLineBreak);
            }
            body.Append(">> error while reading the symbols: ");
            body.Append(core::StructuredExceptionClass(symbolsCode));
        }
    }
    if (done) {
        section.bodySize = TrimLineBreaks(body.View());
        MarkDone(section, kDone);
        return;
    }
    ResumeSuspendedThread();
    // The error line replaces whatever the step had written.
    body.Clear();
    body.Append(">> error while ");
    body.Append(StepName(section));
    body.Append(": ");
    body.Append(core::StructuredExceptionClass(code));
    section.bodySize = body.Size();
    MarkDone(section, kFailed);
}

// The "callstack crc", from the failing thread's stack as far as it was read.
void ComputeCallstackCrc() {
    State& s = S();
    core::CallstackCrcText crc;
    if (s.frameCount > 0) {
        crc = core::CallstackCrcValue(s.locations[0],
                                      std::span<const core::CodeLocation>(s.locations.data() + 1,
                                                                          s.frameCount - 1));
    } else {
        DWORD base = 0;
        char16_t name[kModuleNameSize] = {};
        std::uint32_t code = 0;
        auto locate = [&] { ModuleOf(s.failure.address, base, name); };
        RunGuarded(locate, code);
        const core::CodeLocation failure{name, name[0] != 0 ? s.failure.address - base
                                                            : s.failure.address};
        crc = core::CallstackCrcValue(failure, {});
    }
    // Read by the handler thread while the plug-ins still run.
    ::AcquireSRWLockExclusive(&s.lock);
    std::copy(crc.chars.begin(), crc.chars.end(), s.crcValue.begin());
    s.crcSize = crc.kSize;
    ::ReleaseSRWLockExclusive(&s.lock);
}

} // namespace

void BugReportComposer::ComputeSections() {
    State& s = S();
    // The sections read from this process's own state come first and the plug-ins, which call
    // into the system and may take long or never return, last; so do the crc's values.
    for (std::size_t i = 0; i < s.sectionCount; ++i) {
        if (s.sections[i].kind != SectionKind::Reporter && s.sections[i].kind != SectionKind::Plugin) {
            ComputeSection(s.sections[i]);
        }
    }
    ComputeCallstackCrc();
    for (std::size_t i = 0; i < s.sectionCount; ++i) {
        if (s.sections[i].kind == SectionKind::Plugin) {
            ComputeSection(s.sections[i]);
        }
    }
    ::AcquireSRWLockExclusive(&s.lock);
    s.complete = 1;
    ::InterlockedIncrement(&s.revision);
    ::ReleaseSRWLockExclusive(&s.lock);
    s.timings.complete = 1;
}

namespace {

// Adds one ">> " line, made of `parts`, to the "crash reporter" section.
void AppendReporterLine(std::initializer_list<std::string_view> parts) {
    State& s = S();
    if (s.reporterSection == nullptr) {
        return;
    }
    ::AcquireSRWLockExclusive(&s.lock);
    Section& section = *s.reporterSection;
    core::TextWriter body(section.body.subspan(section.bodySize));
    if (section.bodySize > 0) {
        body.Append(core::kLineBreak);
    }
    body.Append(">> ");
    for (const std::string_view part : parts) {
        body.Append(part);
    }
    section.bodySize += body.Size();
    ::InterlockedIncrement(&s.revision);
    ::ReleaseSRWLockExclusive(&s.lock);
}

} // namespace

void BugReportComposer::NoteReporterFailure(std::string_view step, std::uint32_t code) {
    AppendReporterLine({"error while ", step, ": ", core::StructuredExceptionClass(code)});
}

void BugReportComposer::NoteIncomplete(std::string_view reason) { AppendReporterLine({reason}); }

std::string_view BugReportComposer::Text() {
    State& s = S();
    ::AcquireSRWLockShared(&s.lock);
    core::TextWriter out(s.text);
    // For the file: the crc as soon as it is known, also when a plug-in never completed.
    Assemble(out, true);
    ::ReleaseSRWLockShared(&s.lock);
    return std::string_view(out.View().data(), TrimLineBreaks(out.View()));
}

std::string_view BugReportComposer::MinimalText(std::string_view failedStep, std::uint32_t code) {
    State& s = S();
    core::TextWriter out(s.minimal);
    std::array<char, 64> value{};
    core::TextWriter v(value);
    FILETIME local{};
    SYSTEMTIME time{};
    if (::FileTimeToLocalFileTime(&s.failure.time, &local) &&
        ::FileTimeToSystemTime(&local, &time)) {
        core::AppendDateTime(v, {time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                                 time.wSecond, time.wMilliseconds});
    }
    out.AppendHeaderLine("date/time", v.View());
    out.AppendHeaderLine(core::kExecutableLabel, s.facts.executable);
    out.AppendHeaderLine(core::kExecDateTimeLabel, s.facts.execDateTime);
    out.AppendHeaderLine(core::kCallstackCrcLabel,
                         core::CallstackCrcValue({u"", s.failure.address}, {}).view());
    out.AppendHeaderLine(core::kExceptionClassLabel,
                         s.failure.code != 0 ? core::StructuredExceptionClass(s.failure.code)
                                             : std::string_view(s.failure.className.data()));
    out.Append("crash reporter:\r\n>> the report could not be composed: error while ");
    out.Append(failedStep);
    out.Append(": ");
    out.Append(core::StructuredExceptionClass(code));
    return out.View();
}

std::uint32_t BugReportComposer::Revision() {
    return static_cast<std::uint32_t>(::InterlockedCompareExchange(&S().revision, 0, 0));
}

void BugReportComposer::Snapshot(std::u16string& out, bool& complete) {
    State& s = S();
    ::AcquireSRWLockShared(&s.lock);
    complete = s.complete != 0;
    core::TextWriter text(s.text);
    Assemble(text, complete);
    ::ReleaseSRWLockShared(&s.lock);
    out.clear();
    core::AppendUtf8AsUtf16(std::string_view(text.View().data(), TrimLineBreaks(text.View())),
                            out);
}

bool BugReportComposer::IsComplete() { return ::InterlockedCompareExchange(&S().complete, 0, 0); }

} // namespace crash
