// Test fixture: saves one bug report, so that a test can terminate it at a moment of its
// choosing during the save, or watch it save on a full disk. Usage: bug_report_save_child.exe
// EXECUTABLE REPORT_FILE EVENT_NAME [BUGREPFILESIZE]. Reads the report from REPORT_FILE, sets
// the named event (none when it is "-") right before the save starts, saves with the program's
// settings (but the size limit, when given), writes where the report went and exits with 0 when
// that was beside EXECUTABLE.
#include "crash/bug_report_save.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 5) {
        return 2;
    }
    core::BugReportFileSettings settings;
    if (argc == 5) {
        settings.bugRepFileSize = _wtoi(argv[4]);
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
    const bool signal = std::wcscmp(argv[3], L"-") != 0;
    const win::ScopedKernelHandle ready(signal ? ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3])
                                               : nullptr);
    if (report.empty() || (signal && !ready)) {
        return 3;
    }
    const std::wstring executable = argv[1];
    if (signal) {
        ::SetEvent(ready.get());
    }
    const crash::BugReportSaved saved = crash::SaveBugReport(
        std::u16string(executable.begin(), executable.end()), report, settings);
    static const char* const kPlaces[] = {"InFirstPlace", "InApplicationData", "Lost"};
    std::printf("%s\n", kPlaces[static_cast<int>(saved)]);
    return saved == crash::BugReportSaved::InFirstPlace ? 0 : 1;
}
