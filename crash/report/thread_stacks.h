// Threads as the bug report shows them: a thread's stack walked by the loaded modules'
// call-frame information (win/loaded_modules.h), the frame chain and return addresses on the
// stack (core/stack/stack_walk.h); its name and stack top from the NT thread queries; its call
// stack as report lines. Nothing here takes the loader lock or allocates, except the names and
// lines of WriteFrames (symbols.h), which the caller asks for.
#pragma once

#include "core/report/bug_report_text.h"
#include "core/stack/program_frame.h"
#include "core/stack/stack_walk.h"
#include "crash/captured_failure.h"
#include "win/windows_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace crash {

// The most frames a call stack lists: the one limit of the report's walks.
inline constexpr std::size_t kMaxFrames = 64;
static_assert(kMaxFrames <= core::kMaxStackFrames);
// The most characters of a thread's description that its title shows; a longer one is cut
// there and ends in the report's cut marker.
inline constexpr std::size_t kThreadNameSize = 64;
// Room for a description as ThreadName writes it: the characters shown, as UTF-8, and the
// marker after them ("... (32703 more characters)").
inline constexpr std::size_t kThreadNameTextSize = 4 * kThreadNameSize + 32;

// At install time: looks up the NT thread queries and reserves the address space of the
// call-frame tables, which the first walk builds (allocating nothing) for the modules loaded
// by then.
void PrepareThreadStacks();

// A thread's stack from `esp` up to its top.
struct StackBounds {
    DWORD low, high;
};

// The stack from `esp` up to `base`, when `esp` plausibly lies in it: every page between the
// stack pointer and the stack's top is committed, so reading there cannot fault.
bool StackRange(DWORD esp, DWORD base, StackBounds& bounds);

// A word of the stack `context` (a StackBounds) describes; false outside it.
bool ReadStackWord(void* context, std::uint32_t address, std::uint32_t& value);

// A thread's code addresses, innermost first, from all its general registers in `context`, and
// with `framesLeftOut` how many more the walk finds (up to core::kMaxFramesCounted). Allocates
// nothing: it runs while the thread is suspended, and that thread may hold the heap's lock.
std::size_t WalkStack(const CONTEXT& context, DWORD stackBase, std::span<std::uint32_t> frames,
                      std::size_t* framesLeftOut = nullptr);

// The module column for a report's stacks: as wide as the longest name in the loader's list,
// which the "modules" section lists too, so that every stack of the report lines up.
std::size_t LoadedModulesColumn();

// For a failure the run-time reported: the program's frame that called the run-time's failure
// routine, found on the failing thread's stack (or the caller of the hook it called directly;
// or, where no frame of the program called the run-time, its outermost failure routine's).
// Reads the executable's symbols, which allocates.
std::optional<core::ProgramFrame> FindProgramFrame(const CapturedFailure& failure);

// How a report writes its call stacks.
struct StackStyle {
    bool withSymbols = true; // names and lines (symbols.h)
    std::size_t moduleColumn = core::kMinModuleColumn;
};

// Writes one call-stack line per frame, and a last line for the frames left out.
void WriteFrames(core::TextWriter& out, std::span<const std::uint32_t> frames,
                 const StackStyle& style, std::size_t framesLeftOut = 0);

// The thread's description as outside text into `out`: its first kThreadNameSize characters,
// and the cut marker after them when it has more; nothing when it has none.
void ThreadName(DWORD threadId, core::TextWriter& out);

// The top of another thread's stack, from its thread block; 0 when unknown.
DWORD StackBaseOf(HANDLE thread);

// Another thread's call stack: suspended only while its registers and frames are read, then the
// frames are described with the thread running again.
void WriteThreadStack(core::TextWriter& out, HANDLE thread, DWORD stackBase,
                      const StackStyle& style);

// The call stack of the thread `threadId` of this process, or a line saying it has ended.
void WriteThreadStackOf(core::TextWriter& out, DWORD threadId, const StackStyle& style);

// Resumes the thread that WriteThreadStack suspended when a failure interrupted it there.
void ResumeSuspendedThread();

} // namespace crash
