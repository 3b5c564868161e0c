#include "crash/reporter_guard.h"

#include "win/windows_api.h"

#include <array>

namespace crash {
namespace {

// One guard per thread that runs guarded steps; the reporter has two such threads.
struct GuardSlot {
    volatile LONG threadId;
    volatile LONG armed;
    void* jump[5]; // __builtin_setjmp's buffer
    DWORD safeStack;
    std::uint32_t failureCode;
};

std::array<GuardSlot, 4> gSlots{};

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

// Where a failing guarded step resumes, on a stack pointer below the guard's frame: back into
// RunGuardedStep through the buffer its __builtin_setjmp filled.
[[noreturn]] void LeaveFailedStep() {
    GuardSlot* slot = SlotOfThisThread(false);
    __builtin_longjmp(slot->jump, 1);
}

} // namespace

__attribute__((noinline)) bool RunGuardedStep(void (*step)(void*), void* argument,
                                              std::uint32_t& failureCode) {
    GuardSlot* slot = SlotOfThisThread(true);
    if (slot == nullptr || slot->armed != 0) {
        step(argument);
        return true;
    }
    if (__builtin_setjmp(slot->jump) == 0) {
        // Well below this frame, so the way out runs on stack that no live frame uses.
        slot->safeStack = reinterpret_cast<DWORD>(__builtin_frame_address(0)) - 1024;
        ::InterlockedExchange(&slot->armed, 1);
        step(argument);
        ::InterlockedExchange(&slot->armed, 0);
        return true;
    }
    GuardSlot* failed = SlotOfThisThread(false);
    failureCode = failed->failureCode;
    return false;
}

bool RedirectToGuard(std::uint32_t exceptionCode, CONTEXT* context) {
    GuardSlot* slot = SlotOfThisThread(false);
    if (slot == nullptr || ::InterlockedExchange(&slot->armed, 0) == 0) {
        return false;
    }
    slot->failureCode = exceptionCode;
    context->Esp = (slot->safeStack & ~DWORD{15}) - 4; // as if LeaveFailedStep had been called
    context->Eip = reinterpret_cast<DWORD>(&LeaveFailedStep);
    return true;
}

} // namespace crash
