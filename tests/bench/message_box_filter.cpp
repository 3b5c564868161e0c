// The crash benchmark's baseline (not a test): an unhandled-exception filter that shows a message
// box titled with the program's file name, for a failure in the main thread ("read") or in a
// worker thread ("thread"). Like the probe, it writes "failing <id>" just before it fails.
#include "win/windows_api.h"

#include <cstdio>
#include <string_view>

namespace {

LONG WINAPI ShowBox(EXCEPTION_POINTERS*) {
    ::MessageBoxW(nullptr, L"The program failed.", L"message_box_filter.exe", MB_OK | MB_ICONERROR);
    ::TerminateProcess(::GetCurrentProcess(), 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline)) void ReadNull() {
    char line[32];
    const int length = std::snprintf(line, sizeof(line), "failing %lu\n", ::GetCurrentThreadId());
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written,
                nullptr);
    volatile int* volatile address = nullptr;
    *address = 1;
}

DWORD WINAPI FailingThread(void*) {
    ReadNull();
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    ::SetUnhandledExceptionFilter(ShowBox);
    if (std::wstring_view(commandLine) == L"thread") {
        ::CloseHandle(::CreateThread(nullptr, 0, FailingThread, nullptr, 0, nullptr));
        for (;;) {
            ::Sleep(INFINITE);
        }
    }
    ReadNull();
    return 0;
}
