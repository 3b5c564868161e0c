// Taking over every failure that escapes the program, on any thread: structured exceptions
// (also the fail-fast ones that the unhandled-exception filter never sees), C++ exceptions that
// reach std::terminate, abort, and the C run-time's invalid-parameter and pure-call handlers.
#pragma once

namespace crash {

// Prepares the handling of a failure (failure_handling.h), then installs the hooks. Call once,
// on the main thread, at start-up; returns false when the preparation failed (the program then
// runs without the reporter).
bool InstallFailureTakeover();

// A pure virtual call, taken over on the calling thread; `hookFrame` is the frame pointer of
// the hook the program's code called. For the run-time's hook only.
[[noreturn]] void TakeOverPureVirtualCall(unsigned long hookFrame);

} // namespace crash
