// Test fixture: holds a file open until it is ended. Usage: bug_report_file_holder.exe PATH
// [shared]. Without "shared" it opens the file without sharing, as a second instance saving its
// report does; with it, it lets everyone else read, write and delete, as a viewer might, so only
// an opening that asks for the file alone still fails. Writes "holding" once the file is open,
// or "failed" and exits with 1 when it cannot open it.
#include "win/windows_api.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) {
        return 2;
    }
    const bool shared = argc == 3 && std::wcscmp(argv[2], L"shared") == 0;
    const DWORD sharing = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
    const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fputs("failed\n", stdout);
        return 1;
    }
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    ::Sleep(60000); // the test ends it long before
    ::CloseHandle(file);
    return 0;
}
