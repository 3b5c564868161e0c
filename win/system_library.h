// System DLLs loaded at run time, and their functions looked up with the types of their
// declarations.
#pragma once

#include "win/windows_api.h"

#include <type_traits>

namespace win {

// Loads the DLL `name` (for example L"version.dll") from the system folder and nowhere else, so
// that a file of that name beside the executable is never taken. Null on failure.
HMODULE LoadSystemLibrary(const wchar_t* name);

// Readies the calling thread, before its first window, for windows that take no typed text: turns
// its input method off and loads from the system folder what its windows would load by name.
// Wine 8 honours SetDefaultDllDirectories for LoadLibrary but resolves the delayed imports of its
// own DLLs through the standard search path, the program's folder first: drawing any window makes
// uxtheme load msimg32 that way, and activating one makes the thread's input method (imm32) load
// ole32, with combase and rpcrt4, and make a window of its own. Without an input method none of
// that happens, which under Wine delays the window's first answer; where it cannot be
// turned off, ole32 is loaded here. A module of the name already loaded is taken as it is.
void PrepareThreadForWindows();

// The function `name` of `module` as a pointer of type `Function`; null when either is missing.
template <typename Function> Function FindFunction(HMODULE module, const char* name) {
    static_assert(std::is_pointer_v<Function>, "a function pointer type");
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(
                                   reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

} // namespace win

// The function `function` of `module`, typed by its own declaration so that no hand-written
// type can drift from it: WIN_FIND_FUNCTION(kernel, SetDefaultDllDirectories).
#define WIN_FIND_FUNCTION(module, function)                                                        \
    ::win::FindFunction<decltype(&::function)>((module), #function)
