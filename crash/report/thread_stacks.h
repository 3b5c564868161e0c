// Threads as the bug report shows them: the loaded module that holds an address, read from the
// loader's list; a thread's stack walked along its frame chain; its name and stack top from
// the NT thread queries; its call stack as report lines. Nothing here takes the loader lock or
// allocates, except the names and lines of WriteFrames (symbols.h), which the caller asks for.
#pragma once

#include "core/bug_report_text.h"
#include "core/program_frame.h"
#include "crash/captured_failure.h"
#include "win/windows_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace crash {

// The most frames a call stack lists.
inline constexpr std::size_t kMaxFrames = 64;
// Room for a module's file name in a call-stack entry.
inline constexpr std::size_t kModuleNameSize = 64;
// Room for a thread's description, in UTF-16 code units.
inline constexpr std::size_t kThreadNameSize = 64;

// At install time: looks up the NT thread queries.
void PrepareThreadStacks();

// The top of the calling thread's stack, from its thread block.
DWORD CurrentStackBase();

// The module that holds `address`: its base, its size when asked for, and its file name copied
// into `name` (zero-terminated); false when no module holds it. Reads the loader's list as the
// 32-bit system lays it out, without the loader lock (the failing thread may hold it); a list
// that changes meanwhile costs the guarded step that reads it.
bool ModuleOf(DWORD address, DWORD& base, std::span<char16_t> name, DWORD* size = nullptr);

// Reads bytes of this process through ReadProcessMemory, which reports a page it cannot read
// instead of faulting.
bool ReadOwnMemory(DWORD address, std::span<std::uint8_t> out);

// A thread's stack from `esp` up to its top.
struct StackBounds {
    DWORD low, high;
};

// The stack from `esp` up to `base`, when `esp` plausibly lies in it: every page between the
// stack pointer and the stack's top is committed, so reading there cannot fault.
bool StackRange(DWORD esp, DWORD base, StackBounds& bounds);

// A word of the stack `context` (a StackBounds) describes; false outside it.
bool ReadStackWord(void* context, std::uint32_t address, std::uint32_t& value);

// A thread's code addresses, innermost first. Allocates nothing: it runs while the thread is
// suspended, and that thread may hold the heap's lock.
std::size_t WalkStack(const CONTEXT& context, DWORD stackBase, std::span<std::uint32_t> frames);

// For a failure the run-time reported: the program's frame that called the run-time's failure
// routine, found on the failing thread's stack (or the caller of the hook it called directly).
// Reads the executable's symbols, which allocates.
std::optional<core::ProgramFrame> FindProgramFrame(const CapturedFailure& failure);

// Writes one call-stack line per frame, with names and lines when `withSymbols` is set.
void WriteFrames(core::TextWriter& out, std::span<const std::uint32_t> frames, bool withSymbols);

// The thread's description as UTF-8 into `out`; nothing when it has none.
void ThreadName(DWORD threadId, core::TextWriter& out);

// The top of another thread's stack, from its thread block; 0 when unknown.
DWORD StackBaseOf(HANDLE thread);

// Another thread's call stack: suspended only while its registers and frames are read, then the
// frames are described with the thread running again.
void WriteThreadStack(core::TextWriter& out, HANDLE thread, DWORD stackBase, bool withSymbols);

// The call stack of the thread `threadId` of this process, or a line saying it has ended.
void WriteThreadStackOf(core::TextWriter& out, DWORD threadId, bool withSymbols);

// Resumes the thread that WriteThreadStack suspended when a failure interrupted it there.
void ResumeSuspendedThread();

} // namespace crash
