#include "crash/plugins/processes_plugin.h"

#include "core/report/plugin_section.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <tlhelp32.h>

#include <cwchar>

/*
 * Memory after a failure. The section is written straight into the span the composer gives,
 * line by line through core::SectionWriter; a process's facts live on this thread's stack for
 * the time of its line, and nothing here uses the heap of the C++ run-time. The system calls
 * allocate inside themselves: the process snapshot is a section the system creates for it.
 * None of the calls loads a DLL or takes a lock of this process.
 */

namespace crash {
namespace {

constexpr DWORD kPathSize = 1024;

// A process's line, with every fact the system lets us read. Other users' and protected
// processes refuse the handle; their line keeps what the snapshot itself knows.
void AppendProcess(core::SectionWriter& section, const PROCESSENTRY32W& entry) {
    core::ProcessFacts facts;
    facts.id = entry.th32ProcessID;
    facts.executable = win::Utf16View(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    DWORD session = 0;
    if (::ProcessIdToSessionId(entry.th32ProcessID, &session)) {
        facts.session = session;
    }
    wchar_t path[kPathSize];
    win::ScopedKernelHandle process(
        entry.th32ProcessID == 0
            ? nullptr
            : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process) {
        // GetGuiResources returns 0 both for a process without such objects and on failure;
        // only the error code tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD gdi = ::GetGuiResources(process.get(), GR_GDIOBJECTS);
        if (gdi != 0 || ::GetLastError() == ERROR_SUCCESS) {
            facts.gdiObjects = gdi;
        }
        ::SetLastError(ERROR_SUCCESS);
        const DWORD user = ::GetGuiResources(process.get(), GR_USEROBJECTS);
        if (user != 0 || ::GetLastError() == ERROR_SUCCESS) {
            facts.userObjects = user;
        }
        if (const DWORD priority = ::GetPriorityClass(process.get()); priority != 0) {
            facts.priorityClass = priority;
        }
        DWORD length = kPathSize;
        if (::QueryFullProcessImageNameW(process.get(), 0, path, &length) && length < kPathSize) {
            facts.path = win::Utf16View(path, length);
        }
    }
    core::AppendProcessLine(section.BeginLine(), facts);
    section.EndLine();
}

} // namespace

std::size_t WriteProcessesSection(std::span<char> out) noexcept {
    core::SectionWriter section(out);
    win::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !::Process32FirstW(snapshot.get(), &entry)) {
        core::TextWriter& line = section.BeginLine();
        line.Append(">> the list of processes could not be read (error ");
        line.AppendDecimal(::GetLastError());
        line.Append(')');
        section.EndLine();
        return section.Size();
    }
    do {
        AppendProcess(section, entry);
        entry.dwSize = sizeof entry;
    } while (!section.Full() && ::Process32NextW(snapshot.get(), &entry));
    return section.Size();
}

} // namespace crash
