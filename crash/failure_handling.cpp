#include "crash/failure_handling.h"

#include "core/bug_report_file.h"
#include "core/path.h"
#include "core/settings.h"
#include "crash/bug_report_save.h"
#include "crash/report/composer.h"
#include "crash/reporter_guard.h"
#include "crash/ui/exception_box.h"
#include "crash/ui/please_wait_window.h"
#include "win/loader_list.h"
#include "win/module_path.h"
#include "win/scoped_handle.h"
#include "win/system_library.h"

#include <cstdint>
#include <string>

/*
 * How a failure travels. The failing thread only copies what it knows (the exception record,
 * its registers, its stack's top, the time, the memory's state) into memory reserved here,
 * gives back the reserve of address space, wakes the handler thread and then waits for ever:
 * after a stack overflow it has almost no stack left, and the failure may be that the heap is
 * gone. The handler thread, created suspended at install time with its own committed stack,
 * composes the header, starts the composing thread, which computes the sections, shows the
 * exception box, waits for the report, saves it and ends the process with exit code 1.
 * Under Wine a thread that has run costs about 1 MB of memory, one that has never run almost
 * nothing, so neither reporter thread runs before a failure. A thread's first steps take the
 * loader's lock: a failing thread that holds it (a failure inside a DLL's entry point) gives it
 * up first, as it will never run on. When no composing thread can be made the handler computes
 * the sections itself, all but the plug-ins, which could keep it from ever saving.
 * Only the first failure is handled; any thread failing after it blocks for ever, since the
 * process is about to end. The reporter's threads, the failing one included once it hands
 * over, run their steps guarded (reporter_guard.h): a failure in the reporter's own code costs
 * that step, not the report.
 */

namespace crash {
namespace {

constexpr SIZE_T kHandlerStack = 1024 * 1024; // the box's window code needs a deep stack
constexpr SIZE_T kComposerStack = 256 * 1024;
// Address space kept free for the system's own needs while a failure is handled (windows,
// queries), in case the failure is that memory ran out: released when the handling starts.
constexpr SIZE_T kEmergencyReserve = 64 * 1024 * 1024;
// Where it is taken: under Wine the system's Unix half (the display driver's libraries, their
// heap) maps memory only above 0x20000000, while Windows allocations fill the range below
// first; address space given back there would not let the box's first window load the driver.
constexpr std::uintptr_t kEmergencyReserveHighest = 0x7C000000;
constexpr std::uintptr_t kEmergencyReserveLowest = 0x20000000;
// How long the report may still take once the box is closed. A section that never completes
// (a system call that blocks on a lock the failing thread holds) must not keep the process,
// and with it the report, from ever ending; then what is there is saved, the rest marked.
constexpr DWORD kReportTimeLimitMs = 30000;

BugReportComposer gComposer;
CapturedFailure gFailure;
volatile LONG gReporterFailing = 0;
HANDLE gFailureEvent = nullptr;
HANDLE gComposeEvent = nullptr;
win::ScopedKernelHandle gHandlerThread;
DWORD gHandlerThreadId = 0;
DWORD gComposerThreadId = 0;
volatile DWORD gHandingOverThreadId = 0;
void* gEmergencyReserve = nullptr;

// The texts of the windows, expanded at install time (none of them uses %exceptMsg%, the only
// placeholder whose value depends on the failure).
std::u16string gTitle, gMessage, gCloseButton, gWaitTitle, gWaitText;
std::u16string gBoxBuffer, gBoxShown;
std::u16string gExecutablePath;

void Save(std::string_view report) {
    SaveBugReport(gExecutablePath, report, core::BugReportFileSettings{});
}

[[noreturn]] void EndProcess() {
    ::TerminateProcess(::GetCurrentProcess(), 1);
    BlockForever();
}

void RunStep(std::string_view name, void (*step)()) {
    std::uint32_t code = 0;
    auto call = [&] { step(); };
    if (!RunGuarded(call, code)) {
        gComposer.NoteReporterFailure(name, code);
    }
}

DWORD WINAPI ComposerThread(void*) {
    ::WaitForSingleObject(gComposeEvent, INFINITE);
    gComposer.ComputeSections(nullptr);
    BlockForever();
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, SIZE_T stack, DWORD flags, DWORD& id) {
    // The stack is committed now, so that it need not grow when memory has run out.
    return ::CreateThread(nullptr, stack, routine, nullptr, flags, &id);
}

void ComposeSections() {
    const win::ScopedKernelHandle composer(
        StartThread(ComposerThread, kComposerStack, 0, gComposerThreadId));
    if (composer) {
        gComposer.NoteReporterThreads(gHandlerThreadId, gComposerThreadId);
        ::SetEvent(gComposeEvent);
        return;
    }
    gComposer.ComputeSections("no thread could be started for the report plug-ins");
}

void ShowBox() {
    const ExceptionBoxTexts texts{gTitle.c_str(), gMessage.c_str(), gCloseButton.c_str()};
    ShowExceptionBox(texts, gComposer, gBoxBuffer, gBoxShown);
}

void WaitForReport() {
    const PleaseWaitTexts texts{gWaitTitle.c_str(), gWaitText.c_str()};
    WaitUntilComplete(texts, gComposer, kReportTimeLimitMs);
}

DWORD WINAPI HandlerThread(void*) {
    // Also when something else resumes the thread (a debugger may): no box without a failure.
    ::WaitForSingleObject(gFailureEvent, INFINITE);
    win::PrepareThreadForWindows(); // before the header's display mode loads the display driver
    std::uint32_t code = 0;
    auto begin = [] { gComposer.Begin(gFailure); };
    if (!RunGuarded(begin, code)) {
        Save(gComposer.MinimalText("composing the report's header", code));
        EndProcess();
    }
    if (gFailure.heldLoaderLock) {
        gComposer.NoteLeftOut("the failing thread held the loader lock; it was given up for the "
                              "report and the exception box");
    }
    ComposeSections();
    RunStep("showing the exception box", ShowBox);
    gComposer.Shown(); // the plug-ins wait for it also when no box could be shown
    if (core::BooleanSetting(u"PlWaitBox")) {
        RunStep("waiting for the report", WaitForReport);
    } else {
        const ULONGLONG deadline = ::GetTickCount64() + kReportTimeLimitMs;
        while (!gComposer.IsComplete() && ::GetTickCount64() < deadline) {
            ::Sleep(50);
        }
    }
    if (!gComposer.IsComplete()) {
        gComposer.NoteLeftOut("the report was still incomplete when its time ran out; its "
                              "pending parts are marked");
    }
    if (core::BooleanSetting(u"AutoSave")) {
        std::string_view report;
        auto text = [&] { report = gComposer.Text(); };
        if (!RunGuarded(text, code)) {
            report = gComposer.MinimalText("assembling the report", code);
        }
        auto save = [&] { Save(report); };
        RunGuarded(save, code);
    }
    EndProcess();
}

void* ReserveEmergencySpace() {
    for (std::uintptr_t at = kEmergencyReserveHighest; at >= kEmergencyReserveLowest;
         at -= kEmergencyReserve) {
        void* space = ::VirtualAlloc(reinterpret_cast<void*>(at), kEmergencyReserve, MEM_RESERVE,
                                     PAGE_NOACCESS);
        if (space != nullptr) {
            return space;
        }
    }
    return ::VirtualAlloc(nullptr, kEmergencyReserve, MEM_RESERVE, PAGE_NOACCESS);
}

void PrepareTexts() {
    gExecutablePath = win::ModulePath();
    const std::u16string_view name = core::FileNameOf(gExecutablePath);
    const core::PlaceholderValues values{name, name, u""};
    gTitle = core::TextForUse(u"TitleBar", values);
    gMessage = core::TextForUse(u"ExceptMsg", values);
    gCloseButton = core::TextForUse(u"CloseBtnTxt", values);
    gWaitTitle = core::TextForUse(u"PlWaitTitle", values);
    gWaitText = core::TextForUse(u"PlWaitText", values);
    // The box's two copies of the report: after a failure the heap may be exhausted or damaged.
    gBoxBuffer.reserve(1024 * 1024);
    gBoxShown.reserve(1024 * 1024);
}

} // namespace

const ReportTimings& CurrentReportTimings() {
    return gComposer.Timings();
}

bool PrepareFailureHandling() {
    if (!gComposer.Prepare()) {
        return false;
    }
    PrepareTexts();
    // No window class is registered here: the first window call loads the display driver,
    // which a run without a failure never needs (tens of milliseconds, megabytes).
    gEmergencyReserve = ReserveEmergencySpace();
    // Everything a reporter thread waits on exists before it starts: a thread that waited on a
    // missing event would run at once and show a box for no failure. Without its events or its
    // thread the program runs on without the reporter.
    gFailureEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gComposeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gFailureEvent == nullptr || gComposeEvent == nullptr) {
        return false;
    }
    gHandlerThread.reset(
        StartThread(HandlerThread, kHandlerStack, CREATE_SUSPENDED, gHandlerThreadId));
    if (!gHandlerThread) {
        return false;
    }
    gComposer.NoteReporterThreads(gHandlerThreadId, 0);
    return true;
}

CapturedFailure& FailureSlot() {
    return gFailure;
}

bool IsReporterThread() {
    const DWORD self = ::GetCurrentThreadId();
    return self == gHandlerThreadId || self == gComposerThreadId || self == gHandingOverThreadId;
}

void HandOverFailure() {
    gHandingOverThreadId = ::GetCurrentThreadId();
    gFailure.threadId = gHandingOverThreadId;
    gFailure.stackBase = CurrentStackBase();
    ::GetSystemTimeAsFileTime(&gFailure.time);
    gFailure.heldLoaderLock = win::GiveUpLoaderLock();
    gComposer.NoteMemoryState(); // as the failure left it, before the reserve goes
    // What the handler thread's start, the box and the queries need when memory has run out.
    ::VirtualFree(gEmergencyReserve, 0, MEM_RELEASE);
    ::SetEvent(gFailureEvent);
    if (::ResumeThread(gHandlerThread.get()) == static_cast<DWORD>(-1)) {
        HandlerThread(nullptr); // here, then, on what stack is left
    }
    BlockForever();
}

void ReporterFailed(DWORD code) {
    if (::InterlockedExchange(&gReporterFailing, 1) == 0) {
        Save(gComposer.MinimalText("handling the failure", code));
    }
    EndProcess();
}

void BlockForever() {
    for (;;) {
        ::Sleep(INFINITE);
    }
}

} // namespace crash
