#include "crash/failure_takeover.h"

#include "crash/bug_report_composer.h"
#include "crash/bug_report_save.h"
#include "crash/exception_box.h"
#include "crash/please_wait_window.h"
#include "crash/reporter_guard.h"
#include "crash/settings.h"
#include "win/module_path.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <cxxabi.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

/*
 * How a failure travels. The failing thread only copies what it knows (the exception record,
 * its registers, its stack's top, the time) into memory reserved here, wakes the handler thread
 * and then waits for ever: after a stack overflow it has almost no stack left, and the failure
 * may be that the heap is gone. The handler thread, created at install time with its own
 * committed stack, composes the header, lets the composing thread compute the sections, shows
 * the exception box, waits for the report, saves it and ends the process with exit code 1.
 * Only the first failure is handled; any thread failing after it blocks for ever, since the
 * process is about to end. Both reporter threads run their steps guarded (reporter_guard.h): a
 * failure in the reporter's own code costs that step, not the report.
 */

namespace crash {
namespace {

constexpr DWORD kStatusHeapCorruption = 0xC0000374;
constexpr DWORD kStatusStackBufferOverrun = 0xC0000409;
constexpr SIZE_T kHandlerStack = 1024 * 1024; // the box's window code needs a deep stack
constexpr SIZE_T kComposerStack = 256 * 1024;
// Address space kept free for the system's own needs while a failure is handled (windows,
// queries), in case the failure is that memory ran out: released when the handling starts.
constexpr SIZE_T kEmergencyReserve = 64 * 1024 * 1024;

CapturedFailure gFailure;
volatile LONG gTakenOver = 0;
volatile LONG gReporterFailing = 0;
HANDLE gFailureEvent = nullptr;
HANDLE gComposeEvent = nullptr;
DWORD gHandlerThreadId = 0;
DWORD gComposerThreadId = 0;
void* gEmergencyReserve = nullptr;
using ContinueFunction = LONG(NTAPI*)(CONTEXT*, BOOLEAN);
ContinueFunction gContinue = nullptr; // ntdll's NtContinue
char* gDemangleBuffer = nullptr;      // malloc'd at install, as __cxa_demangle requires
size_t gDemangleSize = 0;

// The texts of the windows, expanded at install time (none of them uses %exceptMsg%, the only
// placeholder whose value depends on the failure).
std::u16string gTitle, gMessage, gCloseButton, gWaitTitle, gWaitText;
std::u16string gBoxBuffer;
std::u16string gExecutablePath;

void Save(std::string_view report) {
    const core::BugReportFileSettings settings{
        StoredText(u"BugRepFile"), BooleanSetting(u"AppendBugReps"),
        IntegerSetting(u"BugRepFileSize"), BooleanSetting(u"NoDupExcepts"),
        IntegerSetting(u"DupExceptDef")};
    SaveBugReport(gExecutablePath, report, settings);
}

bool IsReporterThread() {
    const DWORD self = ::GetCurrentThreadId();
    return self == gHandlerThreadId || self == gComposerThreadId;
}

[[noreturn]] void BlockForever() {
    for (;;) {
        ::Sleep(INFINITE);
    }
}

[[noreturn]] void EndProcess() {
    ::TerminateProcess(::GetCurrentProcess(), 1);
    BlockForever();
}

void CopyText(std::array<char, 256>& out, const char* text) {
    std::strncpy(out.data(), text, out.size() - 1);
}

void CopyText(std::array<char, 1024>& out, const char* text) {
    std::strncpy(out.data(), text, out.size() - 1);
}

// A failure of the reporter's own code outside every guarded step: save what can be saved and
// end the process; a failure while doing that ends it at once.
[[noreturn]] void ReporterFailed(DWORD code) {
    if (::InterlockedExchange(&gReporterFailing, 1) == 0) {
        Save(Composer().MinimalText("handling the failure", code));
    }
    EndProcess();
}

// On the failing thread: hands the failure to the handler thread and waits. Every caller fills
// gFailure only after winning the race in ClaimFailure.
bool ClaimFailure() {
    return ::InterlockedCompareExchange(&gTakenOver, 1, 0) == 0;
}

[[noreturn]] void HandOver() {
    gFailure.threadId = ::GetCurrentThreadId();
    gFailure.stackBase = CurrentStackBase();
    ::GetSystemTimeAsFileTime(&gFailure.time);
    ::SetEvent(gFailureEvent);
    BlockForever();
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
    gFailure.code = record->ExceptionCode;
    gFailure.address = reinterpret_cast<DWORD>(record->ExceptionAddress);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        gFailure.accessKind = record->ExceptionInformation[0];
        gFailure.accessAddress = record->ExceptionInformation[1];
        gFailure.hasAccessDetails = true;
    }
    gFailure.context = *info->ContextRecord;
    HandOver();
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* info) {
    return TakeOverStructured(info);
}

// Heap corruption and stack buffer overruns are raised as non-continuable exceptions that end
// the process without asking the unhandled-exception filter; only a vectored handler sees them.
// Everything else goes its usual way.
LONG CALLBACK FailFastHandler(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != kStatusHeapCorruption && code != kStatusStackBufferOverrun) {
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
    ::RtlCaptureContext(&gFailure.context);
    gFailure.code = 0;
    gFailure.address = gFailure.context.Eip;
    CopyText(gFailure.className, className);
    CopyText(gFailure.message, message);
    gFailure.hookFrame = hookFrame;
    HandOver();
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

} // namespace

[[noreturn]] void TakeOverPureVirtualCall(DWORD hookFrame) {
    TakeOverRunTimeFailure(kPureCallClass, kPureCallMessage, hookFrame);
}

namespace {

// --- The reporter's threads

void RunStep(std::string_view name, void (*step)()) {
    std::uint32_t code = 0;
    auto call = [&] { step(); };
    if (!RunGuarded(call, code)) {
        Composer().NoteReporterFailure(name, code);
    }
}

DWORD WINAPI ComposerThread(void*) {
    ::WaitForSingleObject(gComposeEvent, INFINITE);
    Composer().ComputeSections();
    BlockForever();
}

void ShowBox() {
    const ExceptionBoxTexts texts{gTitle.c_str(), gMessage.c_str(), gCloseButton.c_str()};
    ShowExceptionBox(texts, Composer(), gBoxBuffer);
}

// How long the report may still take once the box is closed. A section that never completes
// (a system call that blocks on a lock the failing thread holds) must not keep the process,
// and with it the report, from ever ending; then what is there is saved, the rest marked.
constexpr DWORD kReportTimeLimitMs = 30000;

void WaitForReport() {
    const PleaseWaitTexts texts{gWaitTitle.c_str(), gWaitText.c_str()};
    WaitUntilComplete(texts, Composer(), kReportTimeLimitMs);
}

DWORD WINAPI HandlerThread(void*) {
    ::WaitForSingleObject(gFailureEvent, INFINITE);
    Composer().NoteMemoryState();
    // What the system itself needs for the box and the queries, when memory has run out.
    ::VirtualFree(gEmergencyReserve, 0, MEM_RELEASE);
    std::uint32_t code = 0;
    auto begin = [] { Composer().Begin(gFailure); };
    if (!RunGuarded(begin, code)) {
        Save(Composer().MinimalText("composing the report's header", code));
        EndProcess();
    }
    ::SetEvent(gComposeEvent);
    RunStep("showing the exception box", ShowBox);
    if (BooleanSetting(u"PlWaitBox")) {
        RunStep("waiting for the report", WaitForReport);
    } else {
        const ULONGLONG deadline = ::GetTickCount64() + kReportTimeLimitMs;
        while (!Composer().IsComplete() && ::GetTickCount64() < deadline) {
            ::Sleep(50);
        }
    }
    if (!Composer().IsComplete()) {
        Composer().NoteIncomplete("the report was still incomplete when its time ran out; its "
                                  "pending parts are marked");
    }
    if (BooleanSetting(u"AutoSave")) {
        std::string_view report;
        auto text = [&] { report = Composer().Text(); };
        if (!RunGuarded(text, code)) {
            report = Composer().MinimalText("assembling the report", code);
        }
        auto save = [&] { Save(report); };
        RunGuarded(save, code);
    }
    EndProcess();
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, SIZE_T stack, DWORD& id) {
    // The stack is committed now, so that it need not grow when memory has run out.
    return ::CreateThread(nullptr, stack, routine, nullptr, 0, &id);
}

template <typename F> F RunTimeFunction(HMODULE module, const char* name) {
    return module == nullptr
               ? nullptr
               : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// A failure inside a window procedure of a 32-bit program on 64-bit Windows would otherwise be
// swallowed by the system's callback frames instead of reaching the filter.
void StopSwallowingCallbackFailures() {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    using GetPolicy = BOOL(WINAPI*)(LPDWORD);
    using SetPolicy = BOOL(WINAPI*)(DWORD);
    auto get = RunTimeFunction<GetPolicy>(kernel, "GetProcessUserModeExceptionPolicy");
    auto set = RunTimeFunction<SetPolicy>(kernel, "SetProcessUserModeExceptionPolicy");
    constexpr DWORD kProcessCallbackFilterEnabled = 0x1;
    DWORD flags = 0;
    if (get != nullptr && set != nullptr && get(&flags)) {
        set(flags & ~kProcessCallbackFilterEnabled);
    }
}

void TakeOverRunTimeHandlers() {
    std::set_terminate(OnTerminate);
    std::signal(SIGABRT, OnAbort);
    // msvcrt.dll has these only on newer systems; the import library may not know them.
    HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
    using AbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
    using InvalidParameter = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    using PureCall = _purecall_handler(__cdecl*)(_purecall_handler);
    if (auto set = RunTimeFunction<AbortBehavior>(runtime, "_set_abort_behavior")) {
        set(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT); // no message box, no system report
    }
    if (auto set = RunTimeFunction<InvalidParameter>(runtime, "_set_invalid_parameter_handler")) {
        set(OnInvalidParameter);
    }
    if (auto set = RunTimeFunction<PureCall>(runtime, "_set_purecall_handler")) {
        set(OnPureCall);
    }
}

void PrepareTexts() {
    gExecutablePath = win::ModulePath();
    const std::u16string_view name = FileNameOf(gExecutablePath);
    const PlaceholderValues values{name, name, u""};
    gTitle = TextForUse(u"TitleBar", values);
    gMessage = TextForUse(u"ExceptMsg", values);
    gCloseButton = TextForUse(u"CloseBtnTxt", values);
    gWaitTitle = TextForUse(u"PlWaitTitle", values);
    gWaitText = TextForUse(u"PlWaitText", values);
    gBoxBuffer.reserve(1024 * 1024);
}

} // namespace

bool InstallFailureTakeover() {
    if (!BooleanSetting(u"Enabled") || !Composer().Prepare()) {
        return false;
    }
    PrepareTexts();
    PrepareCrashWindows();
    gContinue = RunTimeFunction<ContinueFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtContinue");
    gDemangleSize = 1024;
    gDemangleBuffer = static_cast<char*>(std::malloc(gDemangleSize));
    gEmergencyReserve = ::VirtualAlloc(nullptr, kEmergencyReserve, MEM_RESERVE, PAGE_NOACCESS);
    // Everything a reporter thread waits on exists before it starts: a thread that waited on a
    // missing event would run at once and show a box for no failure. Without its events or its
    // threads the program runs on without the reporter.
    gFailureEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gComposeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gFailureEvent == nullptr || gComposeEvent == nullptr) {
        return false;
    }
    const win::ScopedKernelHandle composer(
        StartThread(ComposerThread, kComposerStack, gComposerThreadId));
    if (!composer) {
        return false;
    }
    const win::ScopedKernelHandle handler(
        StartThread(HandlerThread, kHandlerStack, gHandlerThreadId));
    if (!handler) {
        return false; // the composing thread waits for ever on an event that never comes
    }
    Composer().NoteReporterThreads(gHandlerThreadId, gComposerThreadId);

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
