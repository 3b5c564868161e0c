// Runs one program as its debugger and hands over the program's debug strings.
#pragma once

#include "win/windows_api.h"

#include <functional>
#include <string>
#include <string_view>

namespace tools {

// How a debugged run ended.
struct DebugRunResult {
    bool started = false;
    DWORD error = 0;    // why the program could not be started, or the debug loop broke off
    DWORD exitCode = 0; // the program's exit code when it ran to its end
};

// Starts `commandLine` exactly as given (no quoting added) with this process as its only
// debugger, calls `onDebugString` for each string the program sends to the debugger, and
// returns when the program has ended.
//
// Every exception except the loader's initial breakpoint is passed back to the program as
// unhandled, so its own handlers run and an exception that none of them takes ends it with the
// exception code as its exit code. While a debugger is attached the system does not call the
// program's unhandled-exception filter, though: a crash handler installed that way never runs
// under this loop, so crash-handling tests must start their programs without it.
DebugRunResult RunUnderDebugger(std::wstring commandLine,
                                const std::function<void(std::wstring_view)>& onDebugString);

} // namespace tools
