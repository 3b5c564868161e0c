#include "crash/reporter_guard.h"

#include "win/windows_api.h"

#include <array>

namespace crash {
namespace {

// How deep guarded steps may nest on one thread; a step deeper than this runs unguarded inside
// the innermost guard, which then answers for it.
constexpr int kMaxDepth = 8;

struct GuardFrame {
    void* jump[5]; // __builtin_setjmp's buffer
    DWORD safeStack;
};

// The guards of one thread that runs guarded steps: the handler, the composing and the
// plug-ins' thread, and the failing thread when it handles or rescues.
struct GuardSlot {
    volatile LONG threadId;
    volatile LONG depth; // armed guards; the innermost is frames[depth - 1]
    std::array<GuardFrame, kMaxDepth> frames;
    std::uint32_t failureCode;
    int failedDepth; // the guard a failure returns to
};

std::array<GuardSlot, 8> gSlots{};

GuardSlot* SlotOfThisThread(bool claim) {
    const auto self = static_cast<LONG>(::GetCurrentThreadId());
    for (GuardSlot& slot : gSlots) {
        if (slot.threadId == self) {
            return &slot;
        }
    }
    if (claim) {
        for (GuardSlot& slot : gSlots) {
            if (::InterlockedCompareExchange(&slot.threadId, self, 0) == 0) {
                return &slot;
            }
        }
    }
    return nullptr;
}

// Where a failing guarded step resumes, on a stack pointer below its guard's frame: back into
// RunGuardedStep through the buffer its __builtin_setjmp filled.
[[noreturn]] void LeaveFailedStep() {
    GuardSlot* slot = SlotOfThisThread(false);
    __builtin_longjmp(slot->frames[slot->failedDepth].jump, 1);
}

} // namespace

__attribute__((noinline)) bool RunGuardedStep(void (*step)(void*), void* argument,
                                              std::uint32_t& failureCode) {
    GuardSlot* slot = SlotOfThisThread(true);
    if (slot == nullptr || slot->depth >= kMaxDepth) {
        step(argument);
        return true;
    }
    const LONG depth = slot->depth;
    GuardFrame& frame = slot->frames[depth];
    if (__builtin_setjmp(frame.jump) == 0) {
        // Well below this frame, so the way out runs on stack that no live frame uses.
        frame.safeStack = reinterpret_cast<DWORD>(__builtin_frame_address(0)) - 1024;
        ::InterlockedExchange(&slot->depth, depth + 1);
        step(argument);
        ::InterlockedExchange(&slot->depth, depth);
        return true;
    }
    // RedirectToGuard has disarmed this guard and every guard inside it.
    failureCode = SlotOfThisThread(false)->failureCode;
    return false;
}

bool RedirectToGuard(std::uint32_t exceptionCode, CONTEXT* context) {
    GuardSlot* slot = SlotOfThisThread(false);
    if (slot == nullptr) {
        return false;
    }
    const LONG depth = slot->depth;
    if (depth <= 0 || ::InterlockedCompareExchange(&slot->depth, depth - 1, depth) != depth) {
        return false;
    }
    slot->failureCode = exceptionCode;
    slot->failedDepth = depth - 1;
    // As if LeaveFailedStep had been called.
    context->Esp = (slot->frames[depth - 1].safeStack & ~DWORD{15}) - 4;
    context->Eip = reinterpret_cast<DWORD>(&LeaveFailedStep);
    return true;
}

} // namespace crash
