// The running program's own file, as the system names it.
#pragma once

#include "win/windows_api.h"

#include <string>
#include <string_view>

namespace win {

// GetModuleFileNameW's shape, so tests can stand in for the system call.
using ModuleFileNameFunction = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);

// The main module's full path however long it is, or empty when the system cannot tell.
std::u16string ModulePath(ModuleFileNameFunction moduleFileName = ::GetModuleFileNameW);

// `path` in the form the file functions accept beyond MAX_PATH characters ("\\?\C:\...",
// "\\?\UNC\server\share\..."); shorter paths, and paths of any other form, come back unchanged.
std::u16string ExtendedLengthPath(std::u16string_view path);

} // namespace win
