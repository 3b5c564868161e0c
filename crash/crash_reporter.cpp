#include "crash/crash_reporter.h"

#include "crash/failure_takeover.h"
#include "crash/integrity_check.h"
#include "crash/report_plugins.h"
#include "win/windows_api.h"

namespace crash {
namespace {

// The executable often runs from a downloads folder, where a planted DLL could wait: from here
// on, DLLs loaded by name come from the system folder only. The function exists from Windows 8
// on, and on Windows 7 with update KB2533623.
void LoadDllsFromSystemFolderOnly() {
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    auto set = reinterpret_cast<SetDirectories>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (set != nullptr) {
        set(0x800); // LOAD_LIBRARY_SEARCH_SYSTEM32
    }
}

} // namespace

void Install() {
    RunIntegrityCheck();
    LoadDllsFromSystemFolderOnly();
    InstallFailureTakeover();
    RegisterStandardReportPlugins();
}

} // namespace crash
