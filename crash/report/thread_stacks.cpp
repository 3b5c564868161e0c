#include "crash/report/thread_stacks.h"

#include "core/dwarf/dwarf_cfi.h"
#include "core/image/pe_image.h"
#include "core/report/settings.h"
#include "core/stack/stack_walk.h"
#include "crash/report/symbols.h"
#include "win/loader_list.h"
#include "win/scoped_handle.h"
#include "win/system_library.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

namespace crash {
namespace {

// A 32-bit field of the calling thread's thread block (the fs segment on x86).
DWORD ThreadBlockField(DWORD offset) {
    DWORD value;
    __asm__ volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

using win::LoaderEntry;
using win::LoaderListHead;
using win::LoaderString;

const LoaderEntry* EntryHolding(DWORD address) {
    const LIST_ENTRY* head = LoaderListHead();
    std::size_t guard = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && guard < win::kMaxLoaderLinks;
         link = link->Flink, ++guard) {
        const auto* entry = reinterpret_cast<const LoaderEntry*>(link);
        if (address >= entry->base && address - entry->base < entry->size) {
            return entry;
        }
    }
    return nullptr;
}

/*
 * The call-frame tables of the loaded modules, built at the first walk (after a failure, on the
 * thread that computes the report) from their mapped images. Building them at install would
 * cost every run without a failure the pages of every module's .eh_frame; after a failure the
 * heap may be exhausted, corrupt or locked by the failing thread. So install only reserves
 * address space for the FDEs, and the build commits it, reads headers and sections in place
 * and sorts within that storage: no heap. Modules loaded by the first walk all get tables, as
 * far as the storage goes; a module without one is walked by the frame pointer or the stack.
 */
struct ModuleCfi {
    DWORD base = 0;
    DWORD size = 0;
    core::CfiTable table;
};
constexpr std::size_t kMaxCfiModules = 64;
constinit std::array<ModuleCfi, kMaxCfiModules> gModuleCfi;
// Published after each table is complete, so a walk on another thread meanwhile (or after a
// failure cut the build short) uses the finished ones.
std::atomic<std::size_t> gModuleCfiCount{0};
std::atomic<bool> gModuleCfiClaimed{false};
// An FDE takes at least 16 bytes of .eh_frame as GCC writes it (12 as a CfiFde): the launcher
// under Wine 8 loads about 1 MB of .eh_frame, so this holds several times that.
constexpr std::size_t kCfiStorageBytes = 4 * 1024 * 1024;
core::CfiFde* gCfiStorage = nullptr; // reserved, not committed, until the first walk

// Whether [address, address + size) is committed and readable, so that reading the section
// while building its table cannot fault.
bool Readable(DWORD address, DWORD size) {
    const DWORD end = address + size;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == 0 ||
            region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
            region.RegionSize == 0) {
            return false;
        }
        address = reinterpret_cast<DWORD>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

// Builds the module's table into `storage`; returns how many FDEs it took.
std::size_t BuildModuleCfi(const LoaderEntry& entry, std::span<core::CfiFde> storage) {
    constexpr DWORD kHeaders = 4096;
    if (entry.size < kHeaders || !Readable(entry.base, kHeaders)) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.base);
    const std::optional<core::PeSection> frames = core::FindLoadedEhFrame({bytes, kHeaders});
    if (!frames || frames->virtualAddress >= entry.size) {
        return 0;
    }
    const DWORD size = std::min<DWORD>(frames->Extent(), entry.size - frames->virtualAddress);
    const DWORD address = entry.base + frames->virtualAddress;
    if (size == 0 || !Readable(address, size)) {
        return 0;
    }
    ModuleCfi& module = gModuleCfi[gModuleCfiCount.load(std::memory_order_relaxed)];
    module.table = core::CfiTable::BuildInto({reinterpret_cast<const std::uint8_t*>(address), size},
                                             address, storage);
    if (module.table.Fdes().empty()) {
        return 0;
    }
    module.base = entry.base;
    module.size = entry.size;
    gModuleCfiCount.fetch_add(1, std::memory_order_release);
    return module.table.Fdes().size();
}

void BuildLoadedModulesCfi() {
    if (gCfiStorage == nullptr ||
        ::VirtualAlloc(gCfiStorage, kCfiStorageBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return;
    }
    std::span<core::CfiFde> storage(gCfiStorage, kCfiStorageBytes / sizeof(core::CfiFde));
    const LIST_ENTRY* head = LoaderListHead();
    std::size_t guard = 0;
    for (const LIST_ENTRY* link = head->Flink;
         link != head && guard < win::kMaxLoaderLinks && !storage.empty() &&
         gModuleCfiCount.load(std::memory_order_relaxed) < gModuleCfi.size();
         link = link->Flink, ++guard) {
        storage =
            storage.subspan(BuildModuleCfi(*reinterpret_cast<const LoaderEntry*>(link), storage));
    }
}

const core::CfiTable* CfiFor(void*, std::uint32_t address) {
    // The first walk after install builds the tables; a walk on another thread meanwhile finds
    // those built so far rather than waiting.
    if (gCfiStorage != nullptr && !gModuleCfiClaimed.exchange(true, std::memory_order_acq_rel)) {
        BuildLoadedModulesCfi();
    }
    const LoaderEntry* entry = EntryHolding(address);
    if (entry == nullptr) {
        return nullptr;
    }
    const std::size_t count = gModuleCfiCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (gModuleCfi[i].base == entry->base && gModuleCfi[i].size == entry->size) {
            return &gModuleCfi[i].table;
        }
    }
    return nullptr;
}

// Whether the module's section holding `rva` is code, read from its mapped headers.
bool InCodeSection(DWORD base, DWORD rva) {
    DWORD headers = 0;
    std::array<std::uint8_t, 4> word{};
    if (!ReadOwnMemory(base + 0x3c, word)) {
        return false;
    }
    headers = base + (word[0] | word[1] << 8 | word[2] << 16 | static_cast<DWORD>(word[3]) << 24);
    std::array<std::uint8_t, 24> fileHeader{};
    if (!ReadOwnMemory(headers, fileHeader) || fileHeader[0] != 'P' || fileHeader[1] != 'E') {
        return false;
    }
    const unsigned sections = fileHeader[6] | fileHeader[7] << 8;
    const unsigned optionalSize = fileHeader[20] | fileHeader[21] << 8;
    const DWORD table = headers + 24 + optionalSize;
    for (unsigned i = 0; i < sections && i < 96; ++i) {
        std::array<std::uint8_t, 40> header{};
        if (!ReadOwnMemory(table + 40 * i, header)) {
            return false;
        }
        auto u32 = [&](std::size_t at) {
            return header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                   static_cast<DWORD>(header[at + 3]) << 24;
        };
        const DWORD size = u32(8), address = u32(12), flags = u32(36);
        if (rva >= address && rva - address < size) {
            constexpr DWORD kCode = 0x20, kExecute = 0x20000000;
            return (flags & (kCode | kExecute)) != 0;
        }
    }
    return false;
}

// A return address lies in a loaded module's code just after a call instruction (the core's
// CallBefore: a direct call, or an indirect one whose length ends there).
bool IsReturnAddress(void*, std::uint32_t address) {
    const LoaderEntry* entry = EntryHolding(address);
    if (entry == nullptr || address - entry->base < 8 ||
        !InCodeSection(entry->base, address - 1 - entry->base)) {
        return false;
    }
    std::array<std::uint8_t, core::kMaxCallLength> before{};
    return ReadOwnMemory(address - before.size(), before) &&
           core::CallBefore(address, before).kind != core::CallSite::Kind::None;
}

// The NT thread queries: the name (no allocation, unlike GetThreadDescription, whose result
// comes from the heap) and the thread block, for another thread's stack top. Not in the
// import library's headers, so declared here.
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

// A suspended thread is resumed even when reading it fails (the guard returns to the caller,
// which resumes it).
HANDLE gSuspendedThread = nullptr;

// The failing thread's stack and the loaded images, as the search for the program's frame reads
// them. The failing thread waits for ever, so its stack stays as it was.
struct FailingProcess {
    StackBounds stack;
    DWORD executableBase;
};

bool IsRunTimeLibrary(std::u16string_view module) {
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    auto startsWith = [&](std::u16string_view prefix) {
        return module.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), module.begin(),
                          [&](char16_t p, char16_t m) { return p == lower(m); });
    };
    return startsWith(u"msvcr") || startsWith(u"ucrtbase");
}

core::CodeRole RoleOf(void* context, std::uint32_t address, std::uint32_t& functionStart) {
    const auto* process = static_cast<const FailingProcess*>(context);
    functionStart = 0;
    DWORD base = 0, size = 0;
    std::array<char16_t, kModuleNameSize> name{};
    if (!ModuleOf(address, base, name, &size)) {
        return core::CodeRole::NotCode;
    }
    if (base != process->executableBase) {
        return IsRunTimeLibrary(name.data()) ? core::CodeRole::FailureRoutine
                                             : core::CodeRole::NotCode;
    }
    const std::optional<core::FunctionSymbol> function = ExecutableFunction(base, address - base);
    if (!function) {
        return core::CodeRole::NotCode;
    }
    functionStart = base + function->rva;
    return core::IsFailureRoutineSymbol(function->name) ? core::CodeRole::FailureRoutine
                                                        : core::CodeRole::Program;
}

} // namespace

void PrepareThreadStacks() {
    gQueryThread = win::FindFunction<QueryThreadFunction>(::GetModuleHandleW(L"ntdll.dll"),
                                                          "NtQueryInformationThread");
    // Address space only: committing and filling it waits for the first walk.
    if (gCfiStorage == nullptr) {
        gCfiStorage = static_cast<core::CfiFde*>(
            ::VirtualAlloc(nullptr, kCfiStorageBytes, MEM_RESERVE, PAGE_READWRITE));
    }
}

DWORD CurrentStackBase() {
    return ThreadBlockField(4);
}

bool ModuleOf(DWORD address, DWORD& base, std::span<char16_t> name, DWORD* size) {
    const LoaderEntry* entry = EntryHolding(address);
    if (entry == nullptr) {
        if (!name.empty()) {
            name[0] = u'\0';
        }
        return false;
    }
    base = entry->base;
    if (size != nullptr) {
        *size = entry->size;
    }
    if (name.empty()) {
        return true;
    }
    std::size_t length = entry->baseName.length / sizeof(wchar_t);
    length = std::min(length, name.size() - 1);
    for (std::size_t i = 0; i < length; ++i) {
        name[i] = static_cast<char16_t>(entry->baseName.buffer[i]);
    }
    name[length] = u'\0';
    return true;
}

bool ReadOwnMemory(DWORD address, std::span<std::uint8_t> out) {
    SIZE_T read = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address),
                               out.data(), out.size(), &read) &&
           read == out.size();
}

bool ReadStackWord(void* context, std::uint32_t address, std::uint32_t& value) {
    const auto* bounds = static_cast<const StackBounds*>(context);
    if (address < bounds->low || address > bounds->high - 4) {
        return false;
    }
    value = *reinterpret_cast<const volatile std::uint32_t*>(address);
    return true;
}

bool StackRange(DWORD esp, DWORD base, StackBounds& bounds) {
    if (base == 0 || esp >= base || base - esp > 256 * 1024 * 1024) {
        return false;
    }
    bounds = {esp, base};
    return true;
}

std::size_t WalkStack(const CONTEXT& context, DWORD stackBase, std::span<std::uint32_t> frames,
                      std::size_t* framesLeftOut) {
    if (framesLeftOut != nullptr) {
        *framesLeftOut = 0;
    }
    if (frames.empty()) {
        return 0;
    }
    frames[0] = context.Eip;
    StackBounds bounds{};
    if (!StackRange(context.Esp, stackBase, bounds)) {
        return 1;
    }
    core::CfiRegisters regs;
    regs.Set(core::CfiReg::Eip, context.Eip);
    regs.Set(core::CfiReg::Esp, context.Esp);
    regs.Set(core::CfiReg::Ebp, context.Ebp);
    regs.Set(core::CfiReg::Eax, context.Eax);
    regs.Set(core::CfiReg::Ebx, context.Ebx);
    regs.Set(core::CfiReg::Ecx, context.Ecx);
    regs.Set(core::CfiReg::Edx, context.Edx);
    regs.Set(core::CfiReg::Esi, context.Esi);
    regs.Set(core::CfiReg::Edi, context.Edi);
    const core::StackWalkCallbacks callbacks{ReadStackWord, CfiFor, IsReturnAddress, &bounds};
    std::array<core::StackFrame, kMaxFrames> walked{};
    const core::StackWalk walk = core::WalkStack(
        regs, bounds.low, bounds.high, callbacks,
        std::span<core::StackFrame>(walked.data(), std::min(frames.size(), walked.size())),
        framesLeftOut != nullptr ? core::kMaxFramesCounted : 0);
    for (std::size_t i = 0; i < walk.count; ++i) {
        frames[i] = walked[i].eip;
    }
    if (framesLeftOut != nullptr) {
        *framesLeftOut = walk.leftOut;
    }
    return std::max<std::size_t>(walk.count, 1);
}

std::size_t LoadedModulesColumn() {
    const LIST_ENTRY* head = LoaderListHead();
    std::size_t longest = 0;
    std::size_t guard = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && guard < win::kMaxLoaderLinks;
         link = link->Flink, ++guard) {
        const auto* entry = reinterpret_cast<const LoaderEntry*>(link);
        longest = std::max<std::size_t>(longest, entry->baseName.length / sizeof(wchar_t));
    }
    // A name is kept to kModuleNameSize - 1 characters (ModuleOf).
    return core::ModuleColumnWidth(std::min(longest, kModuleNameSize - 1));
}

std::optional<core::ProgramFrame> FindProgramFrame(const CapturedFailure& failure) {
    FailingProcess process{};
    process.executableBase = reinterpret_cast<DWORD>(::GetModuleHandleW(nullptr));
    if (!StackRange(failure.context.Esp, failure.stackBase, process.stack)) {
        return std::nullopt;
    }
    core::ProcessView view;
    view.context = &process;
    view.readStack = [](void* context, std::uint32_t address, std::uint32_t& value) {
        return ReadStackWord(&static_cast<FailingProcess*>(context)->stack, address, value);
    };
    view.readImage = [](void*, std::uint32_t address, std::span<std::uint8_t> out) {
        return ReadOwnMemory(address, out);
    };
    view.roleOf = RoleOf;
    return failure.hookFrame != 0 ? core::CallerOfHook(view, failure.hookFrame)
                                  : core::FindProgramFrame(view, failure.context.Esp,
                                                           failure.context.Ebp, failure.stackBase);
}

void WriteFrames(core::TextWriter& out, std::span<const std::uint32_t> frames,
                 const StackStyle& style, std::size_t framesLeftOut) {
    const core::CallStackLayout layout{core::BooleanSetting(u"ShowRelAddrs"),
                                       core::BooleanSetting(u"ShowRelLines"), style.moduleColumn};
    const bool hideUgly = core::BooleanSetting(u"HideUglyItems");
    std::vector<core::SymbolInfo> entries; // one per function at the address, inlined ones first
    const core::SymbolInfo unknown;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::array<char16_t, kModuleNameSize> name{};
        DWORD base = 0, size = 0;
        const bool known = ModuleOf(frames[i], base, name, &size);
        core::CallStackEntry entry;
        entry.address = frames[i];
        entry.module = known ? std::u16string_view(name.data()) : std::u16string_view();
        entry.moduleOffset = known ? frames[i] - base : frames[i];
        // A return address points after its call: the call's own line is the one before it.
        const std::uint32_t lookup =
            i > 0 && entry.moduleOffset > 0 ? entry.moduleOffset - 1 : entry.moduleOffset;
        entries.clear();
        if (known && style.withSymbols) {
            DescribeCode(base, size, lookup, entries);
        }
        const std::size_t count = std::max<std::size_t>(entries.size(), 1);
        for (std::size_t e = 0; e < count; ++e) {
            const core::SymbolInfo& info = e < entries.size() ? entries[e] : unknown;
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
    }
    if (framesLeftOut > 0) {
        out.Append("  ");
        core::AppendFramesLeftOutLine(out, framesLeftOut);
    }
}

namespace {

// The name a successful query wrote into `buffer`: a counted string (length, maximum, buffer)
// followed by the text it points into; empty when it points elsewhere.
std::u16string_view NameIn(std::span<const std::uint8_t> buffer) {
    const auto* name = reinterpret_cast<const LoaderString*>(buffer.data());
    const std::size_t length = name->length / sizeof(wchar_t);
    const auto* text = reinterpret_cast<const std::uint8_t*>(name->buffer);
    if (text < buffer.data() || text + length * 2 > buffer.data() + buffer.size()) {
        return {};
    }
    return {reinterpret_cast<const char16_t*>(name->buffer), length};
}

// Room for the longest name, a counted string's 32,767 characters, after its counted string.
// Static, not on the stack: the crash path allocates nothing, and a failing thread that names
// threads itself may have little stack left. One caller at a time takes it (only a rescue could
// overlap the handling thread); another finds it taken and shows no name. A failure while it is
// taken leaves it so, and later long names unread.
alignas(8) std::array<std::uint8_t, sizeof(LoaderString) + 2 * 32767> gLongName{};
volatile LONG gLongNameTaken = 0;

} // namespace

void ThreadName(DWORD threadId, core::TextWriter& out) {
    if (gQueryThread == nullptr) {
        return;
    }
    const win::ScopedKernelHandle thread(
        ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    if (!thread) {
        return;
    }
    alignas(8) std::array<std::uint8_t, sizeof(LoaderString) + 2 * kThreadNameSize> buffer{};
    if (gQueryThread(thread.get(), kThreadNameInformation, buffer.data(),
                     static_cast<ULONG>(buffer.size()), nullptr) >= 0) {
        out.AppendOutsideUtf16(NameIn(buffer), kThreadNameSize);
        return;
    }
    // A longer name fails with STATUS_BUFFER_TOO_SMALL and is read again into the room for the
    // longest; any other failure is tried there too, and fails again.
    if (::InterlockedCompareExchange(&gLongNameTaken, 1, 0) != 0) {
        return;
    }
    if (gQueryThread(thread.get(), kThreadNameInformation, gLongName.data(),
                     static_cast<ULONG>(gLongName.size()), nullptr) >= 0) {
        out.AppendOutsideUtf16(NameIn(gLongName), kThreadNameSize);
    }
    ::InterlockedExchange(&gLongNameTaken, 0);
}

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

void WriteThreadStack(core::TextWriter& out, HANDLE thread, DWORD stackBase,
                      const StackStyle& style) {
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
    WriteFrames(out, std::span<const std::uint32_t>(frames.data(), count), style, leftOut);
}

void WriteThreadStackOf(core::TextWriter& out, DWORD threadId, const StackStyle& style) {
    const win::ScopedKernelHandle thread(::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                                          THREAD_QUERY_LIMITED_INFORMATION |
                                                          THREAD_QUERY_INFORMATION,
                                                      FALSE, threadId));
    if (!thread) {
        out.Append("  >> the thread has ended\r\n");
        return;
    }
    WriteThreadStack(out, thread.get(), StackBaseOf(thread.get()), style);
}

void ResumeSuspendedThread() {
    if (gSuspendedThread != nullptr) {
        ::ResumeThread(gSuspendedThread);
        gSuspendedThread = nullptr;
    }
}

} // namespace crash
