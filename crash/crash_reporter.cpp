#include "crash/crash_reporter.h"

#include "crash/bug_report_save.h"
#include "crash/failure_takeover.h"
#include "crash/integrity_check.h"
#include "crash/plugins/standard_plugins.h"
#include "win/module_path.h"
#include "win/system_library.h"
#include "win/windows_api.h"

namespace crash {
namespace {

// The executable often runs from a downloads folder, where a planted DLL could wait: from here
// on, DLLs loaded by name come from the system folder only. The function exists from Windows 8
// on, and on Windows 7 with update KB2533623. The windows' own libraries are loaded only before
// a window is shown (win::PrepareThreadForWindows): a run without a failure shows none.
void LoadDllsFromSystemFolderOnly() {
    if (const auto set =
            WIN_FIND_FUNCTION(::GetModuleHandleW(L"kernel32.dll"), SetDefaultDllDirectories)) {
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

} // namespace

void Install() {
    // First: the integrity check's message box already loads DLLs.
    LoadDllsFromSystemFolderOnly();
    RunIntegrityCheck();
    InstallFailureTakeover();
    RegisterStandardReportPlugins();
    // Before anyone reads the bug report file: a save cut short last time is completed now.
    CompleteInterruptedSave(win::ModulePath());
}

} // namespace crash
