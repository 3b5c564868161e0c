// Test fixture: saves one bug report, so that a test can terminate it at a moment of its
// choosing during the save. Usage: bug_report_save_child.exe EXECUTABLE REPORT_FILE EVENT_NAME.
// Reads the report from REPORT_FILE, sets the named event right before the save starts and
// exits with 0 when the report went beside EXECUTABLE.
#include "crash/bug_report_save.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 2;
    }
    std::string report;
    {
        const win::ScopedFileHandle file(::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ,
                                                       nullptr, OPEN_EXISTING, 0, nullptr));
        char buffer[4096];
        DWORD read = 0;
        while (file && ::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            report.append(buffer, read);
        }
    }
    const win::ScopedKernelHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
    if (report.empty() || !ready) {
        return 3;
    }
    const std::wstring executable = argv[1];
    ::SetEvent(ready.get());
    const crash::BugReportSaved saved =
        crash::SaveBugReport(std::u16string(executable.begin(), executable.end()), report);
    return saved == crash::BugReportSaved::InFirstPlace ? 0 : 1;
}
