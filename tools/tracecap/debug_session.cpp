#include "tools/tracecap/debug_session.h"

#include "win/scoped_handle.h"
#include "win/text_encoding.h"

#include <algorithm>
#include <string>

namespace tools {
namespace {

using WaitForDebugEventFunction = BOOL(WINAPI*)(DEBUG_EVENT*, DWORD);

// The Ex variant makes the system deliver OutputDebugStringW text as UTF-16; older systems
// (and Wine 8) lack it and deliver every string in the ANSI code page.
WaitForDebugEventFunction ChooseWaitFunction() {
    if (const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        if (const FARPROC ex = ::GetProcAddress(kernel, "WaitForDebugEventEx")) {
            return reinterpret_cast<WaitForDebugEventFunction>(reinterpret_cast<void*>(ex));
        }
    }
    return &::WaitForDebugEvent;
}

// The string as the program sent it: up to its terminating NUL, one trailing line break
// removed (the line-oriented output adds its own).
std::wstring ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    const std::size_t units = info.nDebugStringLength;
    const std::size_t unitSize = info.fUnicode ? sizeof(wchar_t) : sizeof(char);
    std::string raw(units * unitSize, '\0');
    SIZE_T read = 0;
    // A string that runs into unreadable memory still gives the part that could be read.
    if (!::ReadProcessMemory(process, info.lpDebugStringData, raw.data(), raw.size(), &read) &&
        read == 0) {
        return {};
    }
    raw.resize(read - read % unitSize);

    std::wstring text;
    if (info.fUnicode) {
        text.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
    } else {
        raw.resize(std::min(raw.find('\0'), raw.size()));
        text = win::Decode(CP_ACP, raw);
    }
    if (const std::size_t nul = text.find(L'\0'); nul != std::wstring::npos) {
        text.resize(nul);
    }
    if (text.ends_with(L"\r\n")) {
        text.resize(text.size() - 2);
    } else if (text.ends_with(L'\n')) {
        text.pop_back();
    }
    return text;
}

} // namespace

DebugRunResult RunUnderDebugger(std::wstring commandLine,
                                const std::function<void(std::wstring_view)>& onDebugString) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // No handles are inherited: a reader that reads this tool's output to its end would
    // otherwise also wait for the child and every process the child starts.
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &info)) {
        return {false, ::GetLastError(), 0};
    }
    const win::ScopedKernelHandle process(info.hProcess);
    ::CloseHandle(info.hThread);

    const WaitForDebugEventFunction waitForEvent = ChooseWaitFunction();
    bool initialBreakpointSeen = false;
    for (;;) {
        DEBUG_EVENT event = {};
        if (!waitForEvent(&event, INFINITE)) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(process.get(), error);
            return {true, error, 0};
        }
        DWORD continueStatus = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            // The image's file handle is the debugger's to close; the process and thread
            // handles of the event stay the system's.
            if (event.u.CreateProcessInfo.hFile) {
                ::CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile) {
                ::CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader stops once at a breakpoint for the debugger's sake; every other
            // exception belongs to the program.
            if (!initialBreakpointSeen &&
                event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                initialBreakpointSeen = true;
            } else {
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            onDebugString(ReadDebugString(process.get(), event.u.DebugString));
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return {true, 0, event.u.ExitProcess.dwExitCode};
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
}

} // namespace tools
