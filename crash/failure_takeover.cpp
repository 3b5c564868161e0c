#include "crash/failure_takeover.h"

#include "core/report/settings.h"
#include "crash/failure_handling.h"
#include "crash/reporter_guard.h"
#include "win/nt_internals.h"
#include "win/system_library.h"
#include "win/windows_api.h"

#include <cxxabi.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

// The hooks: every way a failure can escape the program ends here, on the failing thread,
// which copies what it knows into the reserved failure slot and hands it over (see
// failure_handling.cpp). They allocate nothing.

namespace crash {
namespace {

constexpr DWORD kStatusHeapCorruption = 0xC0000374;
constexpr DWORD kStatusStackBufferOverrun = 0xC0000409;

volatile LONG gTakenOver = 0;
decltype(&win::nt::NtContinue) gContinue = nullptr; // looked up at install
char* gDemangleBuffer = nullptr; // malloc'd at install, as __cxa_demangle requires
size_t gDemangleSize = 0;

template <std::size_t N> void CopyText(std::array<char, N>& out, const char* text) {
    std::strncpy(out.data(), text, out.size() - 1);
}

// Every caller fills the failure slot only after winning this race.
bool ClaimFailure() {
    return ::InterlockedCompareExchange(&gTakenOver, 1, 0) == 0;
}

LONG TakeOverStructured(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (IsReporterThread()) {
        if (RedirectToGuard(record->ExceptionCode, info->ContextRecord)) {
            // The system refuses to continue after a non-continuable exception (a failed heap
            // check raises one); the guard's way out is taken directly then.
            if ((record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 && gContinue != nullptr) {
                gContinue(info->ContextRecord, FALSE);
            }
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        ReporterFailed(record->ExceptionCode);
    }
    if (!ClaimFailure()) {
        BlockForever();
    }
    CapturedFailure& failure = FailureSlot();
    failure.code = record->ExceptionCode;
    failure.address = reinterpret_cast<DWORD>(record->ExceptionAddress);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        failure.accessKind = record->ExceptionInformation[0];
        failure.accessAddress = record->ExceptionInformation[1];
        failure.hasAccessDetails = true;
    }
    failure.context = *info->ContextRecord;
    HandOverFailure();
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* info) {
    return TakeOverStructured(info);
}

// Windows's heap raises 0xC0000374 on a corruption it finds inside a handler of its own that
// ends the process, so the unhandled-exception filter is never asked; only a vectored handler
// sees it. 0xC0000409 is taken here too, for whoever raises it. So is a failure of the failing
// thread while it handles its own failure: it runs inside the filter's call, and a nested
// failure no longer reaches the filter (Wine 8 ends the process). A true fail-fast
// (__fastfail, RaiseFailFastException, and with them the compiler's stack-cookie checks and the
// UCRT's default invalid-parameter handler on Windows 8 and later) reaches no handler of the
// process at all. Everything else goes its usual way.
LONG CALLBACK FailFastHandler(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    constexpr DWORD kErrorSeverity = 0xC0000000;
    const bool nested = (code & kErrorSeverity) == kErrorSeverity && IsHandingOverThread();
    if (!nested && code != kStatusHeapCorruption && code != kStatusStackBufferOverrun) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    return TakeOverStructured(info);
}

// A failure reported by the run-time, with its own class and message. The context is the
// reporter's own here; the composer finds the program's frame below it (or takes the caller of
// `hookFrame`, a hook the program called directly).
[[noreturn]] void TakeOverRunTimeFailure(const char* className, const char* message,
                                         DWORD hookFrame = 0) {
    if (IsReporterThread()) {
        ReporterFailed(0);
    }
    if (!ClaimFailure()) {
        BlockForever();
    }
    CapturedFailure& failure = FailureSlot();
    ::RtlCaptureContext(&failure.context);
    failure.code = 0;
    failure.address = failure.context.Eip;
    CopyText(failure.className, className);
    CopyText(failure.message, message);
    failure.hookFrame = hookFrame;
    HandOverFailure();
}

// std::terminate, mostly from a C++ exception that nothing caught (the unwinder finds no
// handler and calls it before unwinding, so the thrower's frames are still on the stack).
[[noreturn]] void OnTerminate() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        TakeOverRunTimeFailure("std::terminate", "std::terminate was called.");
    }
    const char* name = type->name();
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, gDemangleBuffer, &gDemangleSize, &status);
    if (status == 0 && demangled != nullptr) {
        gDemangleBuffer = demangled;
        name = demangled;
    }
    const char* message = "";
    try {
        throw;
    } catch (const std::exception& exception) {
        message = exception.what();
    } catch (...) {
    }
    TakeOverRunTimeFailure(name, message != nullptr ? message : "");
}

void OnAbort(int) {
    TakeOverRunTimeFailure("abort", "The program called abort.");
}

void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                uintptr_t) {
    TakeOverRunTimeFailure("invalid parameter",
                           "A C run-time function was called with an invalid parameter.");
}

constexpr char kPureCallClass[] = "pure virtual call";
constexpr char kPureCallMessage[] = "A pure virtual function was called.";

// For code of other compilers that calls the C run-time's handler; GCC's code calls
// __cxa_pure_virtual below.
void __cdecl OnPureCall() {
    TakeOverRunTimeFailure(kPureCallClass, kPureCallMessage);
}

// A failure inside a window procedure of a 32-bit program on 64-bit Windows would otherwise be
// swallowed by the system's callback frames instead of reaching the filter.
void StopSwallowingCallbackFailures() {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto get = WIN_FIND_NT_FUNCTION(kernel, GetProcessUserModeExceptionPolicy);
    const auto set = WIN_FIND_NT_FUNCTION(kernel, SetProcessUserModeExceptionPolicy);
    DWORD flags = 0;
    if (get != nullptr && set != nullptr && get(&flags)) {
        set(flags & ~win::kProcessCallbackFilterEnabled);
    }
}

void TakeOverRunTimeHandlers() {
    std::set_terminate(OnTerminate);
    std::signal(SIGABRT, OnAbort);
    // msvcrt.dll has these only on newer systems (Wine's has none of them).
    HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
    if (const auto set = WIN_FIND_FUNCTION(runtime, _set_abort_behavior)) {
        set(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT); // no message box, no system report
    }
    // Each C run-time DLL keeps a handler of its own; ucrtbase.dll is there when a DLL built with
    // the UCRT is (the api-ms-win-crt DLLs lead to it). Only those loaded now: one loaded later
    // keeps its default, since a loader notification comes before the DLL is linked and the
    // UCRT's own start-up then sets its handler to none.
    for (const wchar_t* name : {L"msvcrt.dll", L"ucrtbase.dll"}) {
        if (const auto set =
                WIN_FIND_FUNCTION(::GetModuleHandleW(name), _set_invalid_parameter_handler)) {
            set(OnInvalidParameter);
        }
    }
    if (const auto set = WIN_FIND_FUNCTION(runtime, _set_purecall_handler)) {
        set(OnPureCall);
    }
}

} // namespace

[[noreturn]] void TakeOverPureVirtualCall(DWORD hookFrame) {
    TakeOverRunTimeFailure(kPureCallClass, kPureCallMessage, hookFrame);
}

bool InstallFailureTakeover() {
    if (!core::BooleanSetting(u"Enabled") || !PrepareFailureHandling()) {
        return false;
    }
    gContinue = WIN_FIND_NT_FUNCTION(::GetModuleHandleW(L"ntdll.dll"), NtContinue);
    gDemangleSize = 1024;
    gDemangleBuffer = static_cast<char*>(std::malloc(gDemangleSize));
    ::AddVectoredExceptionHandler(1, FailFastHandler);
    ::SetUnhandledExceptionFilter(UnhandledFilter);
    StopSwallowingCallbackFailures();
    TakeOverRunTimeHandlers();
    return true;
}

} // namespace crash

// The entry of every pure virtual function in GCC's virtual tables. It is called straight from
// the program's code, so the caller's frame is exactly this function's caller.
extern "C" [[noreturn]] __attribute__((noinline)) void __cxa_pure_virtual() {
    crash::TakeOverPureVirtualCall(reinterpret_cast<DWORD>(__builtin_frame_address(0)));
}
