#include "crash/report/composer.h"

#include "core/report/bug_report_text.h"
#include "core/system/process_list.h"
#include "crash/report/symbols.h"
#include "crash/reporter_guard.h"
#include "win/scoped_handle.h"

#include <algorithm>
#include <initializer_list>

/*
 * Memory after a failure. The failure may be that the heap is exhausted or corrupt, or the
 * failing thread may hold the heap's lock, so nothing from here on allocates: every buffer
 * below is committed in Prepare (one VirtualAlloc'd arena, outside every heap), the facts that
 * never change are read at install time into strings that after a failure are only read, and
 * the text is written with core::TextWriter, which only fills buffers. The one lock is our own
 * SRW lock, taken only by the reporter's threads. Our code allocates nothing; the system may,
 * inside some calls (the remote-session query, and path-taking calls such as the free disk
 * space, which convert the path on the process heap), so each header line is computed in a
 * guarded step of its own and a corrupt process heap costs that line, not the report.
 *
 * The exceptions are reading names and lines (symbols.h) and finding a run-time failure's place
 * in the program, which read the executable's symbols and so need the heap. Names and lines are
 * read by the thread computing the sections only, after a thread whose stack they describe has
 * been resumed (a suspended thread may hold the heap's lock), and a failure there costs only the
 * names: the stacks are written again without them. A run-time failure's failing thread is in the
 * reporter's hook, holding no heap lock. A heap lock that the failing thread holds for ever
 * stops what needs the heap; everything that needs only the captured failure is computed first.
 */

namespace crash {
namespace {

constexpr std::string_view kPendingLine = ">> will be calculated soon";

constexpr std::size_t kHeaderSize = 16 * 1024;
constexpr std::size_t kTextSize = 1024 * 1024;
constexpr std::size_t kRescueSize = 256 * 1024; // the report saved when the handling is stuck

// A section's body ends without a line break of its own.
std::size_t TrimLineBreaks(std::string_view body) {
    std::size_t size = body.size();
    while (size >= 2 && body.substr(size - 2, 2) == core::kLineBreak) {
        size -= 2;
    }
    return size;
}

void SetTitle(std::array<char, BugReportComposer::kTitleSize>& title, std::size_t& titleSize,
              std::string_view text) {
    core::TextWriter writer(title);
    writer.Append(text);
    titleSize = writer.Size();
}

const ReportSection& EntryOf(SectionKind kind) {
    return *std::find_if(kSections.begin(), kSections.end(),
                         [kind](const ReportSection& entry) { return entry.kind == kind; });
}

} // namespace

bool BugReportComposer::Prepare() {
    if (prepared_) {
        return true;
    }
    if (!arena_.Reserve({kHeaderSize, SectionsRoom(kMaxOtherThreads), kTextSize, kRescueSize})) {
        return false;
    }
    mainThreadId_ = ::GetCurrentThreadId();
    mainStackBase_ = win::CurrentStackBase();
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                      &mainThread_, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    ReadHeaderFacts(facts_);
    NoteExecutableForSymbols(facts_.executablePath.c_str(),
                             reinterpret_cast<DWORD>(::GetModuleHandleW(nullptr)));
    PrepareThreadStacks();
    processList_.Reserve(); // without it no other thread is listed
    shownEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    timings_.frequency = frequency.QuadPart;
    prepared_ = true;
    return true;
}

void BugReportComposer::NoteReporterThreads(DWORD handler, DWORD composer, DWORD plugins) {
    reporterThreads_ = {handler, composer, plugins};
}

void BugReportComposer::NoteMemoryState() {
    MeasureMemory(memory_);
}

BugReportComposer::Section& BugReportComposer::AddSection(const ReportSection& entry,
                                                          std::string_view title) {
    Section& section = sections_[sectionCount_];
    order_[sectionCount_++] = &section;
    section = Section{};
    section.entry = &entry;
    section.body = arena_.TakeSectionRoom(entry.room);
    SetTitle(section.title, section.titleSize, title);
    return section;
}

// A section for every other thread of the process, in the system's order, except the
// reporter's own, inserted after the main thread's. On the composing thread: the list and the
// threads' names take milliseconds under Wine, which the box would wait for on the handler
// thread. The list is read into memory reserved at install.
void BugReportComposer::AddOtherThreads(DWORD failingThreadId) {
    std::array<std::uint32_t, kMaxListedThreadIds> ids{};
    const core::ThreadIds listed =
        core::ThreadIdsOf(processList_.Read(), ::GetCurrentProcessId(), ids);
    if (!listed.found) {
        return;
    }
    const ReportSection& entryOfThreads = EntryOf(SectionKind::OtherThread);
    // Room for the sections was kept by Begin; the box reads them only once they are in the
    // order.
    const std::size_t room =
        std::min(kMaxOtherThreads, kMaxSections - std::min(kMaxSections, sectionCount_));
    Section* const found = sections_.data() + sectionCount_;
    std::size_t added = 0;
    // Threads beyond the IDs read are counted as left out.
    std::size_t leftOut = listed.total - listed.count;
    for (std::size_t i = 0; i < listed.count; ++i) {
        const DWORD id = ids[i];
        if (id == failingThreadId || id == mainThreadId_ ||
            std::find(reporterThreads_.begin(), reporterThreads_.end(), id) !=
                reporterThreads_.end()) {
            continue;
        }
        if (added == room) {
            // Counted for the last listed thread's section, which says how many are missing.
            ++leftOut;
            continue;
        }
        std::array<char, kThreadNameTextSize> name{};
        core::TextWriter n(name);
        ThreadName(id, n);
        std::array<char, kTitleSize> title{};
        core::TextWriter t(title);
        core::AppendThreadTitle(t, n.View(), id);
        Section& section = found[added++];
        section = Section{};
        section.entry = &entryOfThreads;
        section.threadId = id;
        section.body = arena_.TakeSectionRoom(entryOfThreads.room);
        SetTitle(section.title, section.titleSize, t.View());
    }
    threadsLeftOut_ = leftOut;
    lastListedThread_ = added > 0 ? found[added - 1].threadId : 0;

    ::AcquireSRWLockExclusive(&lock_);
    Section** at = order_.data() + otherThreadsAt_;
    Section** end = order_.data() + sectionCount_;
    std::copy_backward(at, end, end + added);
    for (std::size_t i = 0; i < added; ++i) {
        at[i] = found + i;
    }
    sectionCount_ += added;
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
}

// Replaces eip, esp and ebp of the failure by the program's frame that called the run-time's
// failure routine (or, where none did, the outermost failure routine's), and the failure
// address by that call.
void BugReportComposer::LocateProgramFrame() {
    const std::optional<core::ProgramFrame> frame = FindProgramFrame(failure_);
    if (!frame) {
        return;
    }
    programFrame_ = frame;
    failure_.address = frame->callAddress;
    failure_.context.Eip = frame->callAddress;
    failure_.context.Esp = frame->esp;
    failure_.context.Ebp = frame->ebp;
}

void BugReportComposer::Begin(const CapturedFailure& failure, bool loaderFree) {
    BeginSections(failure);
    WriteHeader(loaderFree);
}

void BugReportComposer::BeginSections(const CapturedFailure& failure) {
    // Also a second time, in a rescue, over what a stuck first call left.
    sectionsBegun_ = 0;
    begun_ = 0;
    sectionCount_ = 0;
    arena_.ReturnSectionRoom();
    reporterSection_ = nullptr;
    listThreads_ = false;
    programFrame_.reset();
    failure_ = failure;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    timings_.begun = now.QuadPart;
    exceptionNumber_ = 1; // the first failure ends the process
    std::uint32_t code = 0;
    if (failure.code == 0 && !symbolsBroken_) {
        auto locate = [this] { LocateProgramFrame(); };
        if (!RunGuarded(locate, code)) {
            failure_ = failure;
            programFrame_.reset();
        }
    }

    // The sections in the catalogue's order, as far as their settings want them.
    std::array<char, kTitleSize> title{};
    core::TextWriter t(title);
    std::array<char, kThreadNameTextSize> name{};
    core::TextWriter n(name);
    const bool inMainThread = failure.threadId == mainThreadId_;
    for (const ReportSection& entry : kSections) {
        if (!entry.setting.on) {
            continue;
        }
        t.Clear();
        const ReportPlugin* plugin = nullptr;
        switch (entry.kind) {
        case SectionKind::FailingThread:
            if (!inMainThread) {
                ThreadName(failure.threadId, n);
            }
            core::AppendThreadTitle(t, inMainThread ? kMainThreadName : n.View(), failure.threadId);
            break;
        case SectionKind::MainThread:
            if (inMainThread || mainThread_ == nullptr) {
                continue;
            }
            core::AppendThreadTitle(t, kMainThreadName, mainThreadId_);
            break;
        case SectionKind::OtherThread:
            // Added here by the composing thread; their room is kept.
            listThreads_ = true;
            otherThreadsAt_ = sectionCount_;
            continue;
        case SectionKind::Plugin:
            // Whatever is registered under the name, which may have replaced the routine.
            plugin = FindReportPlugin(entry.title);
            if (plugin == nullptr) {
                continue;
            }
            t.AppendUtf16(plugin->name);
            break;
        default:
            t.AppendUtf16(entry.title);
            break;
        }
        Section& section = AddSection(entry, t.View());
        section.plugin = plugin;
        if (entry.phase == SectionPhase::Notes) {
            section.state = kDone;
            reporterSection_ = &section;
        }
    }
    titledCount_ = sectionCount_;
    partsLeft_ = 1 + static_cast<LONG>(std::count_if(
                         sections_.begin(), sections_.begin() + titledCount_,
                         [](const Section& s) { return s.entry->phase == SectionPhase::Plugins; }));
    sectionsBegun_ = 1;
    ::InterlockedIncrement(&revision_);
}

void BugReportComposer::WriteHeader(bool loaderFree) {
    begun_ = 0;
    headerSize_ = headerTailStart_ = headerTailSize_ = 0;
    std::uint32_t code = 0;
    core::TextWriter header(arena_.Header());
    HeaderInput input{facts_,     failure_,         memory_,
                      loaderFree, exceptionNumber_, programFrame_.has_value()};
    auto head = [&] { WriteHeaderLines(header, input, HeaderPart::BeforeCrc); };
    if (!RunGuarded(head, code)) {
        header.Append(">> the header could not be completed\r\n");
    }
    headerSize_ = header.Size();
    headerTailStart_ = header.Size();
    auto tail = [&] { WriteHeaderLines(header, input, HeaderPart::AfterCrc); };
    RunGuarded(tail, code);
    headerTailSize_ = header.Size() - headerTailStart_;
    begun_ = 1;
    ::InterlockedIncrement(&revision_);
}

bool BugReportComposer::Take(Section& section) {
    return ::InterlockedCompareExchange(&section.state, kComputing, kPending) == kPending;
}

void BugReportComposer::MarkDone(Section& section, LONG state) {
    ::AcquireSRWLockExclusive(&lock_);
    section.state = state;
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
    // Two threads mark sections done: each takes its entry first.
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const LONG at = ::InterlockedIncrement(&timings_.taken) - 1;
    if (at < ReportTimings::kMaxSections) {
        ReportTimings::Entry& entry = timings_.sections[at];
        const std::size_t length = std::min(section.titleSize, sizeof(entry.title) - 1);
        std::copy_n(section.title.data(), length, entry.title);
        entry.title[length] = '\0';
        entry.done = now.QuadPart;
        ::InterlockedIncrement(&timings_.count);
    }
    // Last: the benchmark reads the timings once the report is complete.
    if (section.entry->phase == SectionPhase::Plugins) {
        PartDone();
    }
}

// Computes one section into its body, guarded, unless another thread has taken it: a failing
// step leaves an error line naming it.
void BugReportComposer::ComputeSection(Section& section) {
    if (!Take(section)) {
        return;
    }
    const ReportSection& entry = *section.entry;
    core::TextWriter body(section.body);
    std::uint32_t code = 0;
    auto step = [&] {
        // The plug-ins' thread reads nothing that the composing thread may be writing.
        const StackStyle style =
            entry.usesSymbols ? StackStyle{!symbolsBroken_, moduleColumn_} : StackStyle{};
        const SectionInput input{
            failure_,         programFrame_,
            failingStack_,    style,
            mainThread_,      mainStackBase_,
            section.threadId, section.threadId == lastListedThread_ ? threadsLeftOut_ : 0,
            section.plugin,   section.body};
        entry.write(input, body);
    };
    bool done = RunGuarded(step, code);
    if (!done && !symbolsBroken_ && entry.usesSymbols) {
        // Most likely the symbols (they need the heap): once more without them, and the
        // section says what went wrong.
        ResumeSuspendedThread();
        symbolsBroken_ = true;
        const std::uint32_t symbolsCode = code;
        body.Clear();
        done = RunGuarded(step, code);
        if (done) {
            if (body.Size() > 0 && !body.View().ends_with(core::kLineBreak)) {
                body.Append(core::kLineBreak);
            }
            body.Append(">> error while reading the symbols: ");
            body.Append(core::StructuredExceptionClass(symbolsCode));
        }
    }
    if (done) {
        section.bodySize = TrimLineBreaks(body.View());
        MarkDone(section, kDone);
        return;
    }
    if (entry.usesSymbols) {
        ResumeSuspendedThread(); // which only the composing thread suspends
    }
    // The error line replaces whatever the step had written.
    body.Clear();
    body.Append(">> error while ");
    body.Append(entry.step);
    body.Append(": ");
    body.Append(core::StructuredExceptionClass(code));
    section.bodySize = body.Size();
    MarkDone(section, kFailed);
}

// The sections of one phase not yet computed, among the first `count` made.
void BugReportComposer::ComputePhase(SectionPhase phase, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (sections_[i].entry->phase == phase) {
            ComputeSection(sections_[i]);
        }
    }
}

// The "callstack crc", from the failing thread's stack as far as it was read.
void BugReportComposer::ComputeCallstackCrc() {
    const core::CallstackCrcText crc = failingStack_.Crc(failure_);
    // Read by the handler thread while the plug-ins still run.
    ::AcquireSRWLockExclusive(&lock_);
    std::copy(crc.chars.begin(), crc.chars.end(), crcValue_.begin());
    crcSize_ = crc.kSize;
    ::ReleaseSRWLockExclusive(&lock_);
}

// What needs only the captured failure: the failing thread's frames with the "callstack crc",
// the registers and the stack dump take no lock and allocate nothing, so even a report that a
// blocked section never lets complete carries them.
void BugReportComposer::ComputeEssentials() {
    std::uint32_t code = 0;
    auto column = [this] { moduleColumn_ = LoadedModulesColumn(); };
    RunGuarded(column, code);
    auto walk = [this] { failingStack_.Walk(failure_); };
    RunGuarded(walk, code);
    ComputeCallstackCrc();
    ComputePhase(SectionPhase::OnlyTheFailure, titledCount_);
}

void BugReportComposer::ComputeOwnSections() {
    // The essentials first; then the sections read from this process's own state.
    std::uint32_t code = 0;
    ComputeEssentials();
    // Before the main thread's registers, whose read can hold the Wine server.
    auto readSymbols = [] { ReadExecutableSymbols(); };
    RunGuarded(readSymbols, code);
    // The failing and the main thread before the list of the others, which takes a while when
    // the process has many.
    for (std::size_t i = 0; i < titledCount_; ++i) {
        const SectionKind kind = sections_[i].entry->kind;
        if (kind == SectionKind::FailingThread || kind == SectionKind::MainThread) {
            ComputeSection(sections_[i]);
        }
    }
    if (listThreads_) {
        auto threads = [this] { AddOtherThreads(failure_.threadId); };
        if (!RunGuarded(threads, code)) {
            NoteReporterFailure("listing the threads", code);
        }
    }
    ComputePhase(SectionPhase::OwnState, sectionCount_);
    const SymbolsReadTimes symbols = ExecutableSymbolsReadTimes();
    timings_.symbolsBegun = symbols.begun;
    timings_.symbolsDone = symbols.done;
    PartDone();
}

void BugReportComposer::ComputePlugins(std::string_view noPlugins, PluginOrder order) {
    // Beside the stacks' walks and the box's making: after the rest of the sections the
    // plug-ins, which ask the system at length, completed the report some 40 ms later
    // (docs/platform.md). Only the sections BeginSections made are read here.
    for (std::size_t n = 0; n < titledCount_; ++n) {
        Section& section = sections_[order == PluginOrder::FromTheLast ? titledCount_ - 1 - n : n];
        if (section.entry->phase != SectionPhase::Plugins) {
            continue;
        }
        if (noPlugins.empty()) {
            ComputeSection(section);
        } else if (Take(section)) {
            core::TextWriter body(section.body);
            body.Append(">> not run: ");
            body.Append(noPlugins);
            section.bodySize = body.Size();
            MarkDone(section, kDone);
        }
    }
}

void BugReportComposer::ComputeSections(std::string_view noPlugins) {
    ComputeOwnSections();
    ComputePlugins(noPlugins, PluginOrder::FromTheLast);
}

// The report is complete when the composing thread's part and every plug-in's are done.
void BugReportComposer::PartDone() {
    if (::InterlockedDecrement(&partsLeft_) != 0) {
        return;
    }
    ::AcquireSRWLockExclusive(&lock_);
    complete_ = 1;
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    timings_.completed = now.QuadPart;
    ::InterlockedExchange(&timings_.complete, 1);
}

// Adds one ">> " line, made of `parts`, to the "crash reporter" section.
void BugReportComposer::AppendReporterLine(std::initializer_list<std::string_view> parts) {
    if (reporterSection_ == nullptr) {
        return;
    }
    ::AcquireSRWLockExclusive(&lock_);
    Section& section = *reporterSection_;
    core::TextWriter body(section.body.subspan(section.bodySize));
    if (section.bodySize > 0) {
        body.Append(core::kLineBreak);
    }
    body.Append(">> ");
    for (const std::string_view part : parts) {
        body.Append(part);
    }
    section.bodySize += body.Size();
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
}

void BugReportComposer::NoteReporterFailure(std::string_view step, std::uint32_t code) {
    AppendReporterLine({"error while ", step, ": ", core::StructuredExceptionClass(code)});
}

void BugReportComposer::NoteLeftOut(std::string_view reason) {
    AppendReporterLine({reason});
}

// Appends the report as far as computed into `out`.
void BugReportComposer::Assemble(core::TextWriter& out, bool complete) {
    const std::span<const char> header = arena_.Header();
    out.Append(std::string_view(header.data(), headerSize_));
    core::AppendHeaderLine(out, core::kCallstackCrcLabel,
                           complete && crcSize_ > 0 ? std::string_view(crcValue_.data(), crcSize_)
                                                    : std::string_view("will be calculated soon"));
    out.Append(std::string_view(header.data() + headerTailStart_, headerTailSize_));
    for (std::size_t i = 0; i < sectionCount_; ++i) {
        const Section& section = *order_[i];
        if (section.entry->phase == SectionPhase::Notes && section.bodySize == 0) {
            continue;
        }
        out.Append(std::string_view(section.title.data(), section.titleSize));
        out.Append(":\r\n");
        if (section.state == kPending || section.state == kComputing) {
            out.Append(kPendingLine);
        } else {
            out.Append(std::string_view(section.body.data(), section.bodySize));
        }
        out.Append(core::kLineBreak);
    }
}

// The report for the file, in `buffer`: the crc as soon as it is known, also when a plug-in
// never completed.
std::string_view BugReportComposer::FileText(std::span<char> buffer) {
    ::AcquireSRWLockShared(&lock_);
    core::TextWriter out(buffer);
    Assemble(out, true);
    ::ReleaseSRWLockShared(&lock_);
    return std::string_view(out.View().data(), TrimLineBreaks(out.View()));
}

std::string_view BugReportComposer::Text() {
    return FileText(arena_.Text());
}

std::string_view BugReportComposer::RescueText(const CapturedFailure& failure,
                                               std::string_view reason, bool loaderFree,
                                               bool ownSections) {
    if (begun_ == 0) {
        symbolsBroken_ = true;
        if (sectionsBegun_ == 0) {
            Begin(failure, loaderFree);
        } else {
            // The sections' thread may be filling them: only the header is written again.
            WriteHeader(loaderFree);
        }
    }
    if (ownSections) {
        ComputeEssentials();
        for (std::size_t i = 0; i < sectionCount_; ++i) {
            if (sections_[i].entry->kind == SectionKind::FailingThread) {
                ComputeSection(sections_[i]);
            }
        }
    }
    NoteLeftOut(reason);
    return FileText(arena_.Rescue()); // not the text, which the box's thread may be filling
}

bool BugReportComposer::WasShown() const {
    return shownEvent_ != nullptr && ::WaitForSingleObject(shownEvent_, 0) == WAIT_OBJECT_0;
}

std::string_view BugReportComposer::MinimalText(std::string_view failedStep, std::uint32_t code) {
    core::TextWriter out(minimal_);
    std::array<char, 64> value{};
    core::TextWriter v(value);
    AppendFailureTime(v, failure_.time);
    core::AppendHeaderLine(out, core::kDateTimeLabel, v.View());
    core::AppendHeaderLine(out, core::kExecutableLabel, facts_.executable);
    core::AppendHeaderLine(out, core::kExecDateTimeLabel, facts_.execDateTime);
    core::AppendHeaderLine(out, core::kCallstackCrcLabel,
                           core::CallstackCrcValue({u"", failure_.address}, {}).view());
    core::AppendHeaderLine(out, core::kExceptionClassLabel,
                           failure_.code != 0 ? core::StructuredExceptionClass(failure_.code)
                                              : std::string_view(failure_.className.data()));
    out.Append("crash reporter:\r\n>> the report could not be composed: error while ");
    out.Append(failedStep);
    out.Append(": ");
    out.Append(core::StructuredExceptionClass(code));
    return out.View();
}

std::uint32_t BugReportComposer::Revision() {
    return static_cast<std::uint32_t>(::InterlockedCompareExchange(&revision_, 0, 0));
}

void BugReportComposer::Snapshot(std::u16string& out, bool& complete) {
    ::AcquireSRWLockShared(&lock_);
    complete = complete_ != 0;
    core::TextWriter text(arena_.Text());
    Assemble(text, complete);
    ::ReleaseSRWLockShared(&lock_);
    out.clear();
    core::AppendUtf8AsUtf16(std::string_view(text.View().data(), TrimLineBreaks(text.View())), out);
}

bool BugReportComposer::IsComplete() {
    return ::InterlockedCompareExchange(&complete_, 0, 0);
}

void BugReportComposer::Shown() {
    if (timings_.shown == 0) {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        timings_.shown = now.QuadPart;
    }
    if (shownEvent_ != nullptr) {
        ::SetEvent(shownEvent_);
    }
}

} // namespace crash
