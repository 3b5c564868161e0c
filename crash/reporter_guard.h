// Protection for the crash reporter's own steps: a failure inside a guarded step on one of the
// reporter's threads ends that step instead of the process, so the report can still be shown
// and saved with the step marked as failed.
#pragma once

#include <cstdint>

struct _CONTEXT;

namespace crash {

// Runs `step(argument)` on the calling thread. Returns true when it ran to its end; false when
// a failure interrupted it, with the failure's exception code in `failureCode`. The step is
// abandoned where it failed: it must own nothing that needs a destructor or a release. Guards
// nest: a failure returns to the innermost guard, and the step around it goes on.
bool RunGuardedStep(void (*step)(void* argument), void* argument, std::uint32_t& failureCode);

// RunGuardedStep for a callable object.
template <typename F> bool RunGuarded(F& step, std::uint32_t& failureCode) {
    return RunGuardedStep([](void* callable) { (*static_cast<F*>(callable))(); }, &step,
                          failureCode);
}

// For the exception handlers, on the failing thread: when that thread is inside a guarded
// step, points `context` at the guard's way out and returns true (the handler then continues
// execution with it); false otherwise.
bool RedirectToGuard(std::uint32_t exceptionCode, _CONTEXT* context);

} // namespace crash
