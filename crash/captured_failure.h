// What the failing thread hands to the reporter: everything taken from it at the moment of the
// failure, copied on that thread into memory reserved ahead, so taking it needs neither heap
// nor much stack.
#pragma once

#include "win/windows_api.h"

#include <array>

namespace crash {

struct CapturedFailure {
    // 0 for a failure reported by the run-time (C++ exception, terminate, abort, ...), which
    // brings its own class and message; otherwise the structured exception's code.
    DWORD code = 0;
    DWORD address = 0;        // where the failure occurred
    ULONG_PTR accessKind = 0; // an access violation's first two parameters
    ULONG_PTR accessAddress = 0;
    bool hasAccessDetails = false;
    DWORD threadId = 0;
    DWORD stackBase = 0; // the failing thread's stack top, from its thread block
    FILETIME time{};     // when the failure was taken over (UTC)
    CONTEXT context{};
    std::array<char, 256> className{}; // UTF-8, zero-terminated; for code 0 only
    std::array<char, 1024> message{};  // UTF-8, zero-terminated; for code 0 only
    // For code 0: the frame pointer of a hook that the program called directly (a pure virtual
    // call lands in one), so that its caller is known exactly; 0 when the program's frame has
    // to be searched for on the stack.
    DWORD hookFrame = 0;
    // The failing thread held the loader's lock (a failure inside a DLL's entry point) and gave
    // it up, so that the reporter could load DLLs and start threads.
    bool heldLoaderLock = false;
};

} // namespace crash
