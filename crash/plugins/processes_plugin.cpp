#include "crash/plugins/processes_plugin.h"

#include "core/report/plugin_section.h"
#include "core/system/process_list.h"
#include "win/process_list.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <cstdint>

/*
 * Memory after a failure. The section is written straight into the span the composer gives,
 * line by line through core::SectionWriter; a process's facts live on this thread's stack for
 * the time of its line, and nothing here uses the heap of the C++ run-time. The processes come
 * from the system's list (win/process_list.h), read into address space reserved at install:
 * under Wine one request gives it, where Toolhelp32 maps and unmaps its snapshot for every
 * process and each process's session takes three more. None of the calls loads a DLL or takes
 * a lock of this process.
 */

namespace crash {
namespace {

constexpr DWORD kPathSize = 1024;

constinit win::SystemProcessList gList;

// A process's line, with every fact the system lets us read. Other users' and protected
// processes refuse the handle; their line keeps what the list itself knows.
void AppendProcess(core::SectionWriter& section, const core::ListedProcess& listed) {
    core::ProcessFacts facts;
    facts.id = listed.id;
    // The idle process has no name in the list; Toolhelp32 and the tools built on it give it
    // this one.
    facts.executable = listed.nameLength > 0 ? listed.Name() : u"[System Process]";
    facts.session = listed.session;
    wchar_t path[kPathSize];
    win::ScopedKernelHandle process(
        listed.id == 0 ? nullptr
                       : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, listed.id));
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

void PrepareProcessesSection() {
    gList.Reserve();
}

std::size_t WriteProcessesSection(std::span<char> out) noexcept {
    core::SectionWriter section(out);
    const std::span<const std::uint8_t> list =
        gList.Reserve() ? gList.Read() : std::span<const std::uint8_t>();
    core::ProcessWalk walk(list, reinterpret_cast<std::uintptr_t>(list.data()));
    core::ListedProcess listed;
    if (!walk.Next(listed)) {
        core::TextWriter& line = section.BeginLine();
        line.Append(">> the list of processes could not be read");
        section.EndLine();
        return section.Size();
    }
    do {
        AppendProcess(section, listed);
    } while (!section.Full() && walk.Next(listed));
    return section.Size();
}

} // namespace crash
