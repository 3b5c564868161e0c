// The crash benchmark's baseline (not a test): an unhandled-exception filter that shows a message
// box titled with the program's file name, for a failure in the main thread ("read") or in a
// worker thread ("thread"), or none of its own ("wait": it writes "waiting" and waits, for
// scenario_bench to make a thread of it fail). Like the probe, it writes "failing <id>" just
// before it fails.
// With INSUR_FILTER_READS_THREADS set it first reads the registers of the process's other
// threads, as many as a report lists (the main thread and 32 more): the smallest program that
// takes their stacks too, which under Wine meets the same wait in the Linux kernel as the
// report (docs/platform.md).
#include "crash/report/composer.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <tlhelp32.h>

#include <cstdio>
#include <string_view>

namespace {

void ReadOtherThreadsRegisters() {
    const win::ScopedSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return;
    }
    const DWORD process = ::GetCurrentProcessId();
    const DWORD self = ::GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    // The main thread and the others a report lists.
    std::size_t left = crash::BugReportComposer::kMaxOtherThreads + 1;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more && left > 0;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) {
            continue;
        }
        const win::ScopedKernelHandle thread(
            ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID));
        if (!thread || ::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
            continue;
        }
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        ::GetThreadContext(thread.get(), &context);
        ::ResumeThread(thread.get());
        --left;
    }
}

LONG WINAPI ShowBox(EXCEPTION_POINTERS*) {
    if (::GetEnvironmentVariableW(L"INSUR_FILTER_READS_THREADS", nullptr, 0) != 0) {
        ReadOtherThreadsRegisters();
    }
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
