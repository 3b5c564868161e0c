// Loaded by scenario_bench into the program it measures (not a test): the routines it starts
// there as remote threads, each taking its one parameter and returning when it is done.
//   StartSleepers(count)  starts `count` threads that sleep for ever, as a program's idle
//                         threads do, and returns once all of them run
//   LoadFillers(count)    loads fillers\filler000.dll .. beside this DLL, as many as asked,
//                         and returns how many loaded
//   FailNow(unused)       notes the performance counter in `gFailedAt`, then reads address 0
#include "win/windows_api.h"

#include <cwchar>

extern "C" {
__declspec(dllexport) volatile LONGLONG gFailedAt = 0;
__declspec(dllexport) DWORD WINAPI StartSleepers(void* count);
__declspec(dllexport) DWORD WINAPI LoadFillers(void* count);
__declspec(dllexport) DWORD WINAPI FailNow(void*);
}

namespace {

HMODULE gSelf = nullptr;

DWORD WINAPI Sleeper(void* running) {
    ::ReleaseSemaphore(static_cast<HANDLE>(running), 1, nullptr);
    for (;;) {
        ::Sleep(INFINITE);
    }
}

__attribute__((noinline)) void ReadNull() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    gFailedAt = now.QuadPart;
    volatile int* volatile address = nullptr;
    *address = 1;
}

} // namespace

DWORD WINAPI StartSleepers(void* count) {
    const auto wanted = static_cast<LONG>(reinterpret_cast<UINT_PTR>(count));
    HANDLE running = ::CreateSemaphoreW(nullptr, 0, wanted > 0 ? wanted : 1, nullptr);
    LONG started = 0;
    for (LONG i = 0; i < wanted; ++i) {
        HANDLE thread = ::CreateThread(nullptr, 64 * 1024, Sleeper, running,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread != nullptr) {
            ::CloseHandle(thread);
            ++started;
        }
    }
    for (LONG i = 0; i < started; ++i) {
        ::WaitForSingleObject(running, INFINITE);
    }
    ::CloseHandle(running);
    return static_cast<DWORD>(started);
}

DWORD WINAPI LoadFillers(void* count) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(gSelf, path, MAX_PATH - 32);
    wchar_t* name = path + length;
    while (name > path && name[-1] != L'\\') {
        --name;
    }
    DWORD loaded = 0;
    const auto wanted = static_cast<unsigned>(reinterpret_cast<UINT_PTR>(count));
    for (unsigned i = 0; i < wanted; ++i) {
        std::swprintf(name, 32, L"fillers\\filler%03u.dll", i);
        if (::LoadLibraryW(path) != nullptr) {
            ++loaded;
        }
    }
    return loaded;
}

DWORD WINAPI FailNow(void*) {
    ReadNull();
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        gSelf = self;
    }
    return TRUE;
}
