// The handling of a failure once the failing thread has handed it over: on the reporter's own
// threads, the report is composed, the exception box shown, the report saved and the process
// ended with exit code 1.
#pragma once

#include "crash/captured_failure.h"
#include "win/windows_api.h"

namespace crash {

// At install time, on the main thread: reserves everything the handling needs, prepares the
// texts and creates the handler thread, suspended until a failure. False when that failed;
// then no failure may be handed over.
bool PrepareFailureHandling();

// Where the failing thread copies what it knows; filled only by the thread that took the
// failure over.
CapturedFailure& FailureSlot();

// Whether the calling thread is one of the reporter's own.
bool IsReporterThread();

// Whether the calling thread is the failing thread, once it has handed its failure over.
bool IsHandingOverThread();

// On the failing thread: completes the failure slot (thread, stack top, time, memory), wakes
// the handler thread and waits for ever. From here on the thread counts as the reporter's own.
[[noreturn]] void HandOverFailure();

// A failure of the reporter's own code outside every guarded step: saves what can be saved and
// ends the process; a failure while doing that ends it at once.
[[noreturn]] void ReporterFailed(DWORD code);

// Blocks the calling thread for ever: a thread failing after the first failure, or the failing
// thread itself while its failure is handled.
[[noreturn]] void BlockForever();

} // namespace crash
