#include "crash/failure_handling.h"

#include "core/launch/path.h"
#include "core/report/bug_report_file.h"
#include "core/report/bug_report_text.h"
#include "core/report/settings.h"
#include "crash/bug_report_save.h"
#include "crash/report/composer.h"
#include "crash/reporter_guard.h"
#include "crash/ui/exception_box.h"
#include "crash/ui/please_wait_window.h"
#include "win/module_path.h"
#include "win/nt_internals.h"
#include "win/scoped_handle.h"
#include "win/system_library.h"

#include <array>
#include <cstdint>
#include <string>

/*
 * How a failure travels. The failing thread only copies what it knows (the exception record,
 * its registers, its stack's top, the time, the memory's state) into memory reserved here,
 * gives back the reserve of address space and wakes the handler thread, created suspended at
 * install time with its own committed stack (under Wine a thread that has run costs about 1 MB
 * of memory, one that has never run almost nothing). The handler lists the sections, starts
 * the composing thread, which computes them, and the plug-ins' thread, which computes the
 * plug-ins' sections beside them, composes the header, shows the exception box, waits for the
 * report, saves it and ends the process with exit code 1.
 *
 * Every failure must end in a saved report, and a new thread's first steps need the loader's
 * lock (and, under Wine, the process heap's). So the failing thread does not simply wait for
 * ever: it watches. When the handler thread has not started within a second (another thread
 * holds the loader's lock for ever, a DLL's thread attach never returns, the failing thread
 * holds the process heap's lock), the failing thread handles its failure itself; the same goes
 * for the composing thread, whose work the handling thread then does, and for the plug-ins'
 * thread, whose work the composing thread then does after its own. Whoever handles asks
 * first whether another thread holds the loader's lock: then nothing that loads a DLL or makes
 * a window is tried (no box, no plug-ins, no display mode), and the report says why. When the
 * handling gets stuck all the same before the box is up, or after it has closed, the failing
 * thread saves what has been composed so far and ends the process. A failing thread that holds
 * the loader's lock (a failure inside a DLL's entry point) gives it up first, as it will never
 * run on.
 *
 * Only the first failure is handled; any thread failing after it blocks for ever, since the
 * process is about to end. The reporter's threads, the failing one included once it hands
 * over, run their steps guarded (reporter_guard.h): a failure in the reporter's own code costs
 * that step, not the report.
 */

namespace crash {
namespace {

constexpr SIZE_T kHandlerStack = 1024 * 1024; // the box's window code needs a deep stack
constexpr SIZE_T kComposerStack = 256 * 1024; // for each of the composing and plug-ins' threads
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
// How long a reporter thread may take to start before its work is done without it. Starting
// takes a few milliseconds; one that has not started after this waits for a lock that will
// not be given up.
constexpr DWORD kThreadStartLimitMs = 1000;
// How long a loader's lock held by another thread is waited for before the handling goes on
// without what needs it: a DLL being loaded holds it for milliseconds.
constexpr DWORD kLoaderWaitMs = 300;
// How long the handling may take from the hand-over until the box is on screen (or known not
// to be), and from the save's start to the process's end, before the failing thread saves
// what there is. Under Wine on a busy machine the box takes up to a second.
constexpr DWORD kBoxLimitMs = 5000;
constexpr DWORD kSaveLimitMs = 10000;

// The handling's steps, as the failing thread watches them.
enum Stage : LONG { kStarting, kBoxShowing, kBoxDone, kSaving };

// The reporter is installed from the first global constructor, before the others have run:
// its objects are constinit, so no dynamic initializer can reset them after the install.
constinit BugReportComposer gComposer;
constinit CapturedFailure gFailure;
volatile LONG gReporterFailing = 0;
HANDLE gFailureEvent = nullptr;
HANDLE gComposeEvent = nullptr;
constinit win::ScopedKernelHandle gHandlerThread;
DWORD gHandlerThreadId = 0;
DWORD gComposerThreadId = 0;
DWORD gPluginsThreadId = 0;
volatile DWORD gHandingOverThreadId = 0;
void* gEmergencyReserve = nullptr;
// Each role goes to the first thread that claims it: the handling (the handler thread, or the
// failing thread when the handler did not start), the sections (the composing thread, or the
// handling thread) and the save (the handling thread, or the failing thread that rescues it).
// The plug-ins' sections go one by one to the plug-ins' thread or the sections' thread.
volatile LONG gHandlingThread = 0;
volatile LONG gSectionsThread = 0;
volatile LONG gSaveClaimed = 0;
HANDLE gSectionsClaimed = nullptr;
HANDLE gPluginsStarted = nullptr;
volatile LONG gStage = kStarting;
volatile ULONGLONG gStageSince = 0;
// The thread that held the loader's lock when the handling began, 0 when none did.
DWORD gLoaderHolder = 0;
// Put in the process heap's place when the failure broke that heap (see HandleFailure).
HANDLE gReserveHeap = nullptr;
DWORD gNtdllBase = 0; // read at install: GetModuleHandleW takes the loader's lock

// The texts of the windows, expanded at install time (none of them uses %exceptMsg%, the only
// placeholder whose value depends on the failure).
constinit std::u16string gTitle, gMessage, gCloseButton, gWaitTitle, gWaitText;
constinit std::u16string gBoxBuffer, gBoxShown;
constinit std::u16string gExecutablePath;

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

bool Claim(volatile LONG& role) {
    const LONG self = static_cast<LONG>(::GetCurrentThreadId());
    return ::InterlockedCompareExchange(&role, self, 0) == 0;
}

void EnterStage(Stage stage) {
    gStageSince = ::GetTickCount64();
    ::InterlockedExchange(&gStage, stage);
}

// "... thread $1f4", for the report's notes.
std::string_view WithThread(std::string_view text, DWORD id, std::array<char, 160>& buffer) {
    core::TextWriter out(buffer);
    out.Append(text);
    out.Append(" $");
    out.AppendLowerHex(id);
    return out.View();
}

// The thread that holds the loader's lock, once it has been held by another thread than the
// caller for kLoaderWaitMs; 0 when it is free by then.
DWORD LoaderHeldByAnother() {
    const DWORD self = ::GetCurrentThreadId();
    const ULONGLONG deadline = ::GetTickCount64() + kLoaderWaitMs;
    for (;;) {
        const DWORD owner = win::LoaderLockOwner();
        if (owner == 0 || owner == self) {
            return 0;
        }
        if (::GetTickCount64() >= deadline) {
            return owner;
        }
        ::Sleep(10);
    }
}

// The sections, unless another thread computes them.
void ComputeSectionsClaimed(std::string_view noPlugins) {
    if (Claim(gSectionsThread)) {
        ::SetEvent(gSectionsClaimed);
        gComposer.ComputeSections(noPlugins);
    }
}

DWORD WINAPI ComposerThread(void*) {
    ::WaitForSingleObject(gComposeEvent, INFINITE);
    // When it started too late the handling thread computes the sections.
    ComputeSectionsClaimed({});
    BlockForever();
}

DWORD WINAPI PluginsThread(void*) {
    ::WaitForSingleObject(gComposeEvent, INFINITE);
    ::SetEvent(gPluginsStarted);
    gComposer.ComputePlugins({}, BugReportComposer::PluginOrder::FromTheFirst);
    BlockForever();
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, SIZE_T stack, DWORD flags, DWORD& id) {
    // The stack is committed now, so that it need not grow when memory has run out.
    return ::CreateThread(nullptr, stack, routine, nullptr, flags, &id);
}

void ComposeSections() {
    if (gLoaderHolder != 0) {
        // A new thread would wait for the loader at its start, and the plug-ins load DLLs.
        std::array<char, 160> reason{};
        ComputeSectionsClaimed(
            WithThread("the loader's lock is held by thread", gLoaderHolder, reason));
        return;
    }
    const win::ScopedKernelHandle composer(
        StartThread(ComposerThread, kComposerStack, 0, gComposerThreadId));
    if (!composer) {
        return; // HandleFailure computes the sections itself
    }
    // Without a thread of their own the plug-ins run after the other sections, as they do
    // where that thread starts late.
    const win::ScopedKernelHandle plugins(
        StartThread(PluginsThread, kComposerStack, 0, gPluginsThreadId));
    if (!plugins) {
        gPluginsThreadId = 0;
    }
    gComposer.NoteReporterThreads(gHandlerThreadId, gComposerThreadId, gPluginsThreadId);
    ::SetEvent(gComposeEvent);
    // The box shows the sections as they come; a composing thread that cannot start (it waits
    // for a lock the failing thread holds) would leave them pending for ever. Both threads
    // start before the header loads the display driver, which holds the loader's lock that a
    // starting thread waits for.
    if (::WaitForSingleObject(gSectionsClaimed, kThreadStartLimitMs) == WAIT_OBJECT_0) {
        if (plugins) {
            ::WaitForSingleObject(gPluginsStarted, kThreadStartLimitMs);
        }
        return;
    }
    ComputeSectionsClaimed("the report's thread could not start");
}

void ShowBox() {
    const ExceptionBoxTexts texts{gTitle.c_str(), gMessage.c_str(), gCloseButton.c_str()};
    ShowExceptionBox(texts, gComposer, gBoxBuffer, gBoxShown);
}

void WaitForReport() {
    const PleaseWaitTexts texts{gWaitTitle.c_str(), gWaitText.c_str()};
    WaitUntilComplete(texts, gComposer, kReportTimeLimitMs);
}

[[noreturn]] void SaveAndEnd(std::string_view report) {
    if (!core::BooleanSetting(u"AutoSave")) {
        EndProcess();
    }
    EnterStage(kSaving);
    std::uint32_t code = 0;
    auto save = [&] { Save(report); };
    RunGuarded(save, code);
    EndProcess();
}

// Whether the failure happened inside ntdll, where the heap's own code runs.
bool FailedInsideTheSystemsHeapCode() {
    MEMORY_BASIC_INFORMATION region{};
    return gNtdllBase != 0 && gFailure.code != 0 &&
           ::VirtualQuery(reinterpret_cast<void*>(gFailure.address), &region, sizeof(region)) &&
           reinterpret_cast<DWORD>(region.AllocationBase) == gNtdllBase;
}

// The handling of the failure, on the handler thread or, when that could not start, on the
// failing thread itself.
[[noreturn]] void HandleFailure() {
    if (::GetCurrentThreadId() == gFailure.threadId && gReserveHeap != nullptr &&
        FailedInsideTheSystemsHeapCode()) {
        // A failure inside ntdll on a thread that kept the handler from starting: most likely a
        // heap the failure left broken and locked, which the system's own calls (a path's
        // conversion in CreateFileW) would allocate from. They get the reserve heap from here
        // on; the process ends after the save.
        *win::ProcessHeapSlot() = gReserveHeap;
    }
    gLoaderHolder = LoaderHeldByAnother();
    std::uint32_t code = 0;
    auto begin = [] { gComposer.BeginSections(gFailure); };
    if (!RunGuarded(begin, code)) {
        if (Claim(gSaveClaimed)) {
            SaveAndEnd(gComposer.MinimalText("composing the report's header", code));
        }
        BlockForever();
    }
    if (*win::ProcessHeapSlot() == gReserveHeap) {
        gComposer.NoteLeftOut("the failure happened inside the system's own code; the process "
                              "heap was replaced by the crash reporter's reserve");
    }
    if (gFailure.heldLoaderLock) {
        gComposer.NoteLeftOut("the failing thread held the loader lock; it was given up for the "
                              "report and the exception box");
    }
    if (::GetCurrentThreadId() == gFailure.threadId) {
        gComposer.NoteLeftOut("the crash reporter's thread could not start; the failing thread "
                              "handled its failure itself");
    }
    std::array<char, 160> note{};
    if (gLoaderHolder != 0) {
        gComposer.NoteLeftOut(WithThread("the exception box, the display mode and the plug-ins "
                                         "were left out: the loader's lock is held by thread",
                                         gLoaderHolder, note));
    }
    // The sections' thread starts before the header, whose display mode loads the display
    // driver: it would wait that long for the loader's lock at its start.
    RunStep("starting the report's thread", ComposeSections);
    // When no composing thread could be started.
    ComputeSectionsClaimed("no thread could be started for the report plug-ins");
    if (gLoaderHolder == 0) {
        // Before the header's display mode loads the display driver.
        RunStep("preparing the exception box", win::PrepareThreadForWindows);
    }
    auto header = [] { gComposer.WriteHeader(gLoaderHolder == 0); };
    if (!RunGuarded(header, code)) {
        if (Claim(gSaveClaimed)) {
            SaveAndEnd(gComposer.MinimalText("composing the report's header", code));
        }
        BlockForever();
    }
    EnterStage(kBoxShowing);
    if (gLoaderHolder == 0) {
        RunStep("showing the exception box", ShowBox);
    }
    gComposer.Shown(); // also when no box could be shown: the watch of the handling reads it
    EnterStage(kBoxDone);
    if (core::BooleanSetting(u"PlWaitBox") && gLoaderHolder == 0) {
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
    if (!Claim(gSaveClaimed)) {
        BlockForever(); // the failing thread found the handling stuck and saves
    }
    std::string_view report;
    auto text = [&] { report = gComposer.Text(); };
    if (!RunGuarded(text, code)) {
        report = gComposer.MinimalText("assembling the report", code);
    }
    SaveAndEnd(report);
}

DWORD WINAPI HandlerThread(void*) {
    // Also when something else resumes the thread (a debugger may): no box without a failure.
    ::WaitForSingleObject(gFailureEvent, INFINITE);
    if (!Claim(gHandlingThread)) {
        BlockForever(); // it started too late: the failing thread handles its failure
    }
    HandleFailure();
}

// On the failing thread, once the handling is stuck: saves the report as far as it has been
// composed, with what could not be, and ends the process. Returns when the handling thread has
// begun to save after all.
void Rescue(std::string_view reason) {
    if (!Claim(gSaveClaimed)) {
        return;
    }
    std::uint32_t code = 0;
    std::string_view report;
    const bool ownSections = Claim(gSectionsThread);
    auto text = [&] {
        report = gComposer.RescueText(gFailure, reason, win::LoaderLockOwner() == 0, ownSections);
    };
    if (!RunGuarded(text, code)) {
        report = gComposer.MinimalText("assembling the report", code);
    }
    SaveAndEnd(report);
}

// On the failing thread after the hand-over: takes the handling over when the handler thread
// has not started, and rescues the report when the handling gets stuck where no person waits.
[[noreturn]] void WatchHandling(bool resumed) {
    const ULONGLONG handedOver = ::GetTickCount64();
    while (resumed && gHandlingThread == 0 &&
           ::GetTickCount64() - handedOver < kThreadStartLimitMs) {
        ::Sleep(10);
    }
    if (Claim(gHandlingThread)) {
        HandleFailure(); // here, then, on what stack is left
    }
    for (;;) {
        ::Sleep(50);
        const LONG stage = ::InterlockedCompareExchange(&gStage, 0, 0);
        const ULONGLONG now = ::GetTickCount64();
        if (stage < kBoxDone && !gComposer.WasShown() && now - handedOver > kBoxLimitMs) {
            Rescue("the crash reporter's handling did not reach the exception box within 5 "
                   "seconds; the report was saved as far as it had been composed");
        } else if (stage == kBoxDone && now - gStageSince > kReportTimeLimitMs + kBoxLimitMs) {
            Rescue("the crash reporter's handling did not save the report in time; it was saved "
                   "as far as it had been composed");
        } else if (stage == kSaving && now - gStageSince > kSaveLimitMs) {
            EndProcess(); // the save itself is stuck: nothing more can be done
        }
    }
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
    // The box shows the executable's name as the report does.
    std::u16string name(core::FileNameOf(gExecutablePath));
    core::BlankOutsideControls(name);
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
    gReserveHeap = ::HeapCreate(0, 0, 0);
    gNtdllBase = reinterpret_cast<DWORD>(::GetModuleHandleW(L"ntdll.dll"));
    // Everything a reporter thread waits on exists before it starts: a thread that waited on a
    // missing event would run at once and show a box for no failure. Without its events or its
    // thread the program runs on without the reporter.
    gFailureEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gComposeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gSectionsClaimed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gPluginsStarted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gFailureEvent == nullptr || gComposeEvent == nullptr || gSectionsClaimed == nullptr ||
        gPluginsStarted == nullptr) {
        return false;
    }
    gHandlerThread.reset(
        StartThread(HandlerThread, kHandlerStack, CREATE_SUSPENDED, gHandlerThreadId));
    if (!gHandlerThread) {
        return false;
    }
    gComposer.NoteReporterThreads(gHandlerThreadId, 0, 0);
    return true;
}

CapturedFailure& FailureSlot() {
    return gFailure;
}

bool IsReporterThread() {
    const DWORD self = ::GetCurrentThreadId();
    return self == gHandlerThreadId || self == gComposerThreadId || self == gPluginsThreadId ||
           self == gHandingOverThreadId;
}

bool IsHandingOverThread() {
    return ::GetCurrentThreadId() == gHandingOverThreadId;
}

void HandOverFailure() {
    gHandingOverThreadId = ::GetCurrentThreadId();
    gFailure.threadId = gHandingOverThreadId;
    gFailure.stackBase = win::CurrentStackBase();
    ::GetSystemTimeAsFileTime(&gFailure.time);
    gFailure.heldLoaderLock = win::GiveUpLoaderLock();
    gComposer.NoteMemoryState(); // as the failure left it, before the reserve goes
    // What the handler thread's start, the box and the queries need when memory has run out.
    ::VirtualFree(gEmergencyReserve, 0, MEM_RELEASE);
    ::SetEvent(gFailureEvent);
    WatchHandling(::ResumeThread(gHandlerThread.get()) != static_cast<DWORD>(-1));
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
