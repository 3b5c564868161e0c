#include "crash/report/thread_stacks.h"

#include "core/report/settings.h"
#include "core/stack/stack_walk.h"
#include "crash/report/symbols.h"
#include "win/loaded_modules.h"
#include "win/nt_internals.h"
#include "win/scoped_handle.h"
#include "win/thread_context.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace crash {
namespace {

// A return address lies in a loaded module's code just after a call instruction (the core's
// CallBefore: a direct call, or an indirect one whose length ends there).
bool IsReturnAddress(void*, std::uint32_t address) {
    const win::LoaderEntry* entry = win::ModuleHolding(address);
    if (entry == nullptr || address - entry->base < 8 ||
        !win::InCodeSection(*entry, address - 1 - entry->base)) {
        return false;
    }
    std::array<std::uint8_t, core::kMaxCallLength> before{};
    return win::ReadOwnMemory(address - before.size(), before) &&
           core::CallBefore(address, before).kind != core::CallSite::Kind::None;
}

const core::CfiTable* CfiFor(void*, std::uint32_t address) {
    return win::CallFrameTableHolding(address);
}

// The NT thread queries: the name (no allocation, unlike GetThreadDescription, whose result
// comes from the heap) and the thread block, for another thread's stack top.
decltype(&win::nt::NtQueryInformationThread) gQueryThread = nullptr;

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
    std::array<char16_t, win::kModuleNameSize> name{};
    if (!win::ModuleOf(address, base, name, &size)) {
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
    gQueryThread = WIN_FIND_NT_FUNCTION(::GetModuleHandleW(L"ntdll.dll"), NtQueryInformationThread);
    win::ReserveCallFrameTables();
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
    const core::StackWalkCallbacks callbacks{ReadStackWord, CfiFor, IsReturnAddress, &bounds};
    std::array<core::StackFrame, kMaxFrames> walked{};
    const core::StackWalk walk = core::WalkStack(
        win::CfiRegistersOf(context), bounds.low, bounds.high, callbacks,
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
    std::size_t longest = 0;
    win::ForEachLoadedModule([&](const win::LoaderEntry& entry) {
        longest = std::max<std::size_t>(longest, entry.baseName.length / sizeof(wchar_t));
        return true;
    });
    // A name is kept to kModuleNameSize - 1 characters (ModuleOf).
    return core::ModuleColumnWidth(std::min(longest, win::kModuleNameSize - 1));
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
        return win::ReadOwnMemory(address, out);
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
        std::array<char16_t, win::kModuleNameSize> name{};
        DWORD base = 0, size = 0;
        const bool known = win::ModuleOf(frames[i], base, name, &size);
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
    const auto* name = reinterpret_cast<const win::LoaderString*>(buffer.data());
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
alignas(8) std::array<std::uint8_t, sizeof(win::LoaderString) + 2 * 32767> gLongName{};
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
    alignas(8) std::array<std::uint8_t, sizeof(win::LoaderString) + 2 * kThreadNameSize> buffer{};
    if (gQueryThread(thread.get(), win::kThreadNameInformation, buffer.data(),
                     static_cast<ULONG>(buffer.size()), nullptr) >= 0) {
        out.AppendOutsideUtf16(NameIn(buffer), kThreadNameSize);
        return;
    }
    // A longer name fails with STATUS_BUFFER_TOO_SMALL and is read again into the room for the
    // longest; any other failure is tried there too, and fails again.
    if (::InterlockedCompareExchange(&gLongNameTaken, 1, 0) != 0) {
        return;
    }
    if (gQueryThread(thread.get(), win::kThreadNameInformation, gLongName.data(),
                     static_cast<ULONG>(gLongName.size()), nullptr) >= 0) {
        out.AppendOutsideUtf16(NameIn(gLongName), kThreadNameSize);
    }
    ::InterlockedExchange(&gLongNameTaken, 0);
}

DWORD StackBaseOf(HANDLE thread) {
    win::ThreadBasicInformation basic{};
    if (gQueryThread == nullptr ||
        gQueryThread(thread, win::kThreadBasicInformation, &basic, sizeof(basic), nullptr) < 0 ||
        basic.tebBaseAddress == nullptr) {
        return 0;
    }
    return *reinterpret_cast<const volatile DWORD*>(static_cast<const char*>(basic.tebBaseAddress) +
                                                    win::kThreadStackBase);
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
