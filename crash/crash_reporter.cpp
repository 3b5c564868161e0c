#include "crash/crash_reporter.h"

#include "crash/failure_takeover.h"
#include "crash/integrity_check.h"
#include "crash/plugins/standard_plugins.h"
#include "win/system_library.h"
#include "win/windows_api.h"

namespace crash {
namespace {

// The executable often runs from a downloads folder, where a planted DLL could wait: from here
// on, DLLs loaded by name come from the system folder only. The function exists from Windows 8
// on, and on Windows 7 with update KB2533623.
//
// Wine 8 honours this for LoadLibrary, but resolves the delayed imports of its own DLLs through
// the standard search path, the program's folder first: drawing any window makes uxtheme load
// msimg32 and imm32 load ole32 that way. A module of the name already loaded is taken as it is,
// so those two are loaded from the system folder now, before the first window.
void LoadDllsFromSystemFolderOnly() {
    if (const auto set =
            WIN_FIND_FUNCTION(::GetModuleHandleW(L"kernel32.dll"), SetDefaultDllDirectories)) {
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    win::LoadSystemLibrary(L"msimg32.dll");
    win::LoadSystemLibrary(L"ole32.dll");
}

} // namespace

void Install() {
    // First: the integrity check's message box already loads DLLs.
    LoadDllsFromSystemFolderOnly();
    RunIntegrityCheck();
    InstallFailureTakeover();
    RegisterStandardReportPlugins();
}

} // namespace crash
