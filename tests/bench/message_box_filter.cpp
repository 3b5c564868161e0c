// The crash benchmark's baseline (not a test): an unhandled-exception filter that shows a message
// box titled with the program's file name, for a failure in the main thread ("read") or in a
// worker thread ("thread"), or none of its own ("wait": it writes "waiting" and waits, for
// scenario_bench to make a thread of it fail). Like the probe, it writes "failing <id>" just
// before it fails.
#include "win/windows_api.h"

#include <cstdio>
#include <string_view>

namespace {

LONG WINAPI ShowBox(EXCEPTION_POINTERS*) {
    ::MessageBoxW(nullptr, L"The program failed.", L"message_box_filter.exe", MB_OK | MB_ICONERROR);
    ::TerminateProcess(::GetCurrentProcess(), 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

void Say(const char* text, int length) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(length), &written,
                nullptr);
}

__attribute__((noinline)) void ReadNull() {
    char line[32];
    Say(line, std::snprintf(line, sizeof(line), "failing %lu\n", ::GetCurrentThreadId()));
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
    const std::wstring_view mode(commandLine);
    if (mode == L"thread" || mode == L"wait") {
        if (mode == L"thread") {
            ::CloseHandle(::CreateThread(nullptr, 0, FailingThread, nullptr, 0, nullptr));
        } else {
            Say("waiting\n", 8);
        }
        for (;;) {
            ::Sleep(INFINITE);
        }
    }
    ReadNull();
    return 0;
}
