// A walk of an i386 call stack that takes, for each frame, the most exact way it has: the
// call-frame information of the module holding the code, else the frame-pointer chain, and for
// the interrupted frame, and after a frame that neither of those unwinds, a word on the stack
// that is a return address. It allocates nothing and reads memory only through the reader and
// only inside the stack, so it can run after a failure.
#pragma once

#include "core/dwarf/dwarf_cfi.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

// The most frames a walk gives; a reporter's buffer of this size holds any walk.
inline constexpr std::size_t kMaxStackFrames = 128;
// Words looked at above the stack pointer for a return address after a frame that could not
// be unwound otherwise.
inline constexpr std::size_t kStackScanWords = 64;

// How a frame's caller was found from it: the first frame is the interrupted context's.
enum class FrameSource : std::uint8_t { Context, Cfi, FramePointer, StackScan };

struct StackFrame {
    std::uint32_t eip = 0; // the interrupted instruction, then return addresses
    std::uint32_t esp = 0;
    FrameSource source = FrameSource::Context;
};

// What the walk asks of its caller. The callbacks run on the walking thread and must not
// allocate either.
struct StackWalkCallbacks {
    // 32 bits of the walked thread's memory; false when not readable.
    CfiMemoryReader read = nullptr;
    // The call-frame table of the module holding `address`, or null (no module, or one
    // without call-frame information).
    const CfiTable* (*cfiFor)(void* context, std::uint32_t address) = nullptr;
    // Whether `address` lies in a loaded module's code just after a call instruction.
    bool (*isReturnAddress)(void* context, std::uint32_t address) = nullptr;
    void* context = nullptr;
};

struct StackWalk {
    std::size_t count = 0;   // frames written
    bool cut = false;        // the frames ran out while the stack went on
    std::size_t leftOut = 0; // frames found past the last one written, up to the bound asked for
};

// Walks from `start` (eip and esp known; ebp and the other registers where known) through the
// stack [stackLow, stackHigh) into `out`, at most min(out.size(), kMaxStackFrames) frames.
// Each frame's stack pointer lies above the one before (so the walk cannot loop), inside the
// stack; the walk ends at a return address of 0, an undefined return address, or a frame that
// no way unwinds. A cut walk goes on for up to `countBeyond` more frames, only counting them
// (into `leftOut`), so that a report can say how many it left out.
StackWalk WalkStack(const CfiRegisters& start, std::uint32_t stackLow, std::uint32_t stackHigh,
                    const StackWalkCallbacks& callbacks, std::span<StackFrame> out,
                    std::size_t countBeyond = 0) noexcept;

} // namespace core
