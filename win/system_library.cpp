/*
 * Loads DLLs from the system folder and uses that to ready a thread for its windows. The module
 * handles that PrepareThreadForWindows obtains are never freed, so those DLLs stay loaded.
 */
#include "win/system_library.h"

#include <imm.h>

#include <cwchar>

namespace win {

HMODULE LoadSystemLibrary(const wchar_t* name) {
    HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
        return module;
    }
    // Windows 7 without update KB2533623 rejects the flag; a full path does the same there.
    wchar_t path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    const std::size_t nameLength = std::wcslen(name);
    // Counts the backslash and leaves room for the NUL: with a 19-character folder, a name may
    // have up to 239 characters, as 19 + 1 + 239 is 259.
    if (length == 0 || length + 1 + nameLength >= MAX_PATH) {
        return nullptr;
    }
    path[length] = L'\\';
    std::wmemcpy(path + length + 1, name, nameLength + 1);
    return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void PrepareThreadForWindows() {
    LoadSystemLibrary(L"msimg32.dll");
    const auto disable = WIN_FIND_FUNCTION(LoadSystemLibrary(L"imm32.dll"), ImmDisableIME);
    constexpr DWORD kCallingThread = 0;
    if (disable == nullptr || !disable(kCallingThread)) {
        LoadSystemLibrary(L"ole32.dll");
    }
}

} // namespace win
