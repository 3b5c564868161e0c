// The launch benchmark's baseline (not a test): starts ZelvoInsur.exe beside itself with the rest
// of its command line as parameters, through the same shell call, flags and wait loop as the
// launcher, and nothing else.
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    std::wstring file(MAX_PATH, L'\0');
    file.resize(::GetModuleFileNameW(nullptr, file.data(), MAX_PATH));
    file = file.substr(0, file.find_last_of(L'\\') + 1) + L"ZelvoInsur.exe";
    SHELLEXECUTEINFOW request = {};
    request.cbSize = sizeof(request);
    request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    request.hwnd = ::GetActiveWindow();
    request.lpVerb = L"open";
    request.lpFile = file.c_str();
    request.lpParameters = commandLine;
    request.nShow = SW_HIDE;
    if (::ShellExecuteExW(&request) && request.hProcess != nullptr) {
        const win::ScopedKernelHandle process(request.hProcess);
        while (::WaitForSingleObject(process.get(), 50) != WAIT_OBJECT_0) {
            ::Sleep(50);
        }
    }
    ::TerminateProcess(::GetCurrentProcess(), 0);
    return 0;
}
