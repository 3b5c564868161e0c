#include "crash/report/composer.h"

#include "core/report/bug_report_text.h"
#include "core/report/settings.h"
#include "crash/report/disassembly_section.h"
#include "crash/report/symbols.h"
#include "crash/reporter_guard.h"
#include "win/scoped_handle.h"

#include <tlhelp32.h>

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
constexpr std::size_t kThreadSectionSize = 16 * 1024;
constexpr std::size_t kPluginSectionSize = 128 * 1024;
constexpr std::size_t kSmallSectionSize = 4 * 1024;
constexpr std::size_t kTextSize = 1024 * 1024;
constexpr std::size_t kRescueSize = 256 * 1024; // the report saved when the handling is stuck
constexpr std::size_t kOtherThreadSectionSize = 8 * 1024;
// How long the plug-ins wait for the box at most, should it hang on its way to the screen.
constexpr DWORD kShownWaitLimitMs = 5000;

// A section's body ends without a line break of its own.
std::size_t TrimLineBreaks(std::string_view body) {
    std::size_t size = body.size();
    while (size >= 2 && body.substr(size - 2, 2) == core::kLineBreak) {
        size -= 2;
    }
    return size;
}

} // namespace

bool BugReportComposer::Prepare() {
    if (prepared_) {
        return true;
    }
    const std::size_t sectionMemory =
        2 * kThreadSectionSize + kMaxOtherThreads * kOtherThreadSectionSize +
        kMaxReportPlugins * kPluginSectionSize + 5 * kSmallSectionSize;
    const std::size_t total = kHeaderSize + sectionMemory + kTextSize + kRescueSize;
    arena_ = static_cast<char*>(
        ::VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (arena_ == nullptr) {
        return false;
    }
    header_ = {arena_, kHeaderSize};
    sectionMemory_ = {arena_ + kHeaderSize, sectionMemory};
    text_ = {arena_ + kHeaderSize + sectionMemory, kTextSize};
    rescue_ = {text_.data() + kTextSize, kRescueSize};

    mainThreadId_ = ::GetCurrentThreadId();
    mainStackBase_ = CurrentStackBase();
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                      &mainThread_, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    ReadHeaderFacts(facts_);
    NoteExecutableForSymbols(facts_.executablePath.c_str(),
                             reinterpret_cast<DWORD>(::GetModuleHandleW(nullptr)));
    PrepareThreadStacks();
    shownEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    timings_.frequency = frequency.QuadPart;
    prepared_ = true;
    return true;
}

void BugReportComposer::NoteReporterThreads(DWORD handler, DWORD composer) {
    reporterThreads_ = {handler, composer};
}

void BugReportComposer::NoteMemoryState() {
    MeasureMemory(memory_);
}

std::span<char> BugReportComposer::TakeSectionMemory(std::size_t size) {
    const std::size_t room = sectionMemory_.size() - sectionMemoryUsed_;
    const std::span<char> body = sectionMemory_.subspan(sectionMemoryUsed_, std::min(size, room));
    sectionMemoryUsed_ += body.size();
    return body;
}

BugReportComposer::Section& BugReportComposer::AddSection(SectionKind kind, std::size_t bodySize) {
    Section& section = sections_[sectionCount_++];
    section.kind = kind;
    section.body = TakeSectionMemory(bodySize);
    return section;
}

namespace {

void SetTitle(std::array<char, 128>& title, std::size_t& titleSize, std::string_view text) {
    core::TextWriter writer(title);
    writer.Append(text);
    titleSize = writer.Size();
}

} // namespace

// A section for every other thread of the process, in the system's order, except the
// reporter's own, inserted after the main thread's. On the composing thread: the snapshot and
// the threads' names take about 10 ms under Wine, which the box would wait for on the handler
// thread. The snapshot is taken by the system outside the process heap.
void BugReportComposer::AddOtherThreads(DWORD failingThreadId) {
    const win::ScopedSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return;
    }
    const DWORD process = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    // Room for the sections was kept by Begin; the box reads them only once they are inserted.
    const std::size_t room =
        std::min(kMaxOtherThreads, kMaxSections - std::min(kMaxSections, sectionCount_));
    std::array<Section, kMaxOtherThreads> found{};
    std::size_t added = 0;
    std::size_t leftOut = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        const DWORD id = entry.th32ThreadID;
        if (entry.th32OwnerProcessID != process || id == failingThreadId || id == mainThreadId_ ||
            id == reporterThreads_[0] || id == reporterThreads_[1]) {
            continue;
        }
        if (added == room) {
            // Counted for the last listed thread's section, which says how many are missing.
            ++leftOut;
            continue;
        }
        std::array<char, 4 * kThreadNameSize> name{};
        core::TextWriter n(name);
        ThreadName(id, n);
        std::array<char, 128> title{};
        core::TextWriter t(title);
        core::AppendThreadTitle(t, n.View(), id);
        Section& section = found[added++];
        section.kind = SectionKind::OtherThread;
        section.threadId = id;
        section.body = TakeSectionMemory(kOtherThreadSectionSize);
        SetTitle(section.title, section.titleSize, t.View());
    }
    threadsLeftOut_ = leftOut;
    lastListedThread_ = added > 0 ? found[added - 1].threadId : 0;

    ::AcquireSRWLockExclusive(&lock_);
    Section* at = sections_.data() + otherThreadsAt_;
    Section* end = sections_.data() + sectionCount_;
    std::copy_backward(at, end, end + added);
    std::copy_n(found.data(), added, at);
    sectionCount_ += added;
    if (reporterSection_ != nullptr && reporterSection_ >= at) {
        reporterSection_ += added;
    }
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
    // Also a second time, in a rescue, over what a stuck first call left.
    begun_ = 0;
    sectionCount_ = 0;
    sectionMemoryUsed_ = 0;
    reporterSection_ = nullptr;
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

    core::TextWriter header(header_);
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

    std::array<char, 128> title{};
    core::TextWriter t(title);
    std::array<char, 4 * kThreadNameSize> name{};
    core::TextWriter n(name);
    const bool inMainThread = failure.threadId == mainThreadId_;
    if (!inMainThread) {
        ThreadName(failure.threadId, n);
    }
    core::AppendThreadTitle(t, inMainThread ? "main thread" : n.View(), failure.threadId);
    Section& failing = AddSection(SectionKind::FailingThread, kThreadSectionSize);
    SetTitle(failing.title, failing.titleSize, t.View());
    if (!inMainThread && mainThread_ != nullptr) {
        t.Clear();
        core::AppendThreadTitle(t, "main thread", mainThreadId_);
        Section& main = AddSection(SectionKind::MainThread, kThreadSectionSize);
        SetTitle(main.title, main.titleSize, t.View());
    }
    // The other threads' sections go here, added by the composing thread; room is kept for them.
    listThreads_ = core::BooleanSetting(u"ListThreads");
    otherThreadsAt_ = sectionCount_;
    const std::size_t threadRoom = listThreads_ ? kMaxOtherThreads : 0;
    // The plug-ins listed in Plugins, in its order.
    std::u16string_view list = core::StoredText(u"Plugins");
    while (!list.empty()) {
        const std::size_t bar = list.find(u'|');
        const ReportPlugin* plugin = FindReportPlugin(list.substr(0, bar));
        if (plugin != nullptr && sectionCount_ < kMaxSections - 4 - threadRoom) {
            Section& section = AddSection(SectionKind::Plugin, kPluginSectionSize);
            section.plugin = plugin;
            t.Clear();
            t.AppendUtf16(plugin->name);
            SetTitle(section.title, section.titleSize, t.View());
        }
        list = bar == std::u16string_view::npos ? std::u16string_view() : list.substr(bar + 1);
    }
    const struct {
        bool wanted;
        SectionKind kind;
        std::string_view title;
    } fixed[] = {
        {core::BooleanSetting(u"CpuRegs"), SectionKind::Registers, "cpu registers"},
        {core::BooleanSetting(u"StackDump"), SectionKind::StackDump, "stack dump"},
        {core::BooleanSetting(u"ShowDisAsm"), SectionKind::Disassembly, "disassembling"},
    };
    for (const auto& section : fixed) {
        if (section.wanted) {
            Section& added = AddSection(section.kind, kSmallSectionSize);
            SetTitle(added.title, added.titleSize, section.title);
        }
    }
    Section& reporter = AddSection(SectionKind::Reporter, kSmallSectionSize);
    SetTitle(reporter.title, reporter.titleSize, "crash reporter");
    reporter.state = kDone;
    reporterSection_ = &reporter;
    begun_ = 1;
    ::InterlockedIncrement(&revision_);
}

// The failing thread's frames and their modules, for the "callstack crc" and its section. Reads
// only the stack and the loader's list: no lock, no allocation.
void BugReportComposer::WalkFailingThread() {
    std::array<std::uint32_t, kMaxFrames> frames{};
    const std::size_t count =
        WalkStack(failure_.context, failure_.stackBase, frames, &framesLeftOut_);
    for (std::size_t i = 0; i < count; ++i) {
        DWORD base = 0;
        const bool known = ModuleOf(frames[i], base, frameModules_[i]);
        frames_[i] = frames[i];
        locations_[i] = {known ? std::u16string_view(frameModules_[i].data())
                               : std::u16string_view(),
                         known ? frames[i] - base : frames[i]};
        frameCount_ = i + 1;
    }
}

void BugReportComposer::WriteRegisters(core::TextWriter& out) const {
    const CONTEXT& c = failure_.context;
    core::AppendRegisterBlock(out, {c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi, c.Edi, c.Eip, c.Esp, c.Ebp});
    if (!programFrame_) {
        return;
    }
    if (programFrame_->inFailureRoutine) {
        out.Append(programFrame_->fitsFrameChain
                       ? ">> no frame of the program called the run-time: eip, esp and ebp are "
                         "its outermost failure routine's, at its call of the next one; the other "
                         "registers were captured deeper, in the crash reporter"
                       : ">> no frame of the program called the run-time: eip and esp are its "
                         "outermost failure routine's, at its call of the next one as found on "
                         "the stack, ebp the next frame pointer above it; the other registers were "
                         "captured deeper, in the crash reporter");
        return;
    }
    out.Append(programFrame_->fitsFrameChain
                   ? ">> eip, esp and ebp are the program's, at its call of the run-time's failure "
                     "routine; the other registers were captured deeper, in the crash reporter"
                   : ">> eip and esp are the program's, at its call of the run-time's failure "
                     "routine as found on the stack, ebp the next frame pointer above it; the "
                     "other registers were captured deeper, in the crash reporter");
}

void BugReportComposer::WriteStackDump(core::TextWriter& out) const {
    StackBounds bounds{};
    if (!StackRange(failure_.context.Esp, failure_.stackBase, bounds)) {
        out.Append(">> the stack pointer lies outside the thread's stack\r\n");
        return;
    }
    std::array<std::uint8_t, core::kStackDumpLines * core::kStackDumpBytesPerLine> bytes{};
    const std::size_t size = std::min<std::size_t>(bytes.size(), bounds.high - bounds.low);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = *reinterpret_cast<const volatile std::uint8_t*>(bounds.low + i);
    }
    core::AppendStackDump(out, bounds.low, std::span<const std::uint8_t>(bytes.data(), size));
}

std::string_view BugReportComposer::StepName(SectionKind kind) {
    switch (kind) {
    case SectionKind::FailingThread:
        return "reading the failing thread's call stack";
    case SectionKind::MainThread:
        return "reading the main thread's call stack";
    case SectionKind::OtherThread:
        return "reading the thread's call stack";
    case SectionKind::Plugin:
        return "running the report plug-in";
    case SectionKind::Registers:
        return "reading the registers";
    case SectionKind::StackDump:
        return "reading the stack";
    case SectionKind::Disassembly:
        return "disassembling the failing code";
    case SectionKind::Reporter:
        break;
    }
    return "composing";
}

void BugReportComposer::WriteSection(Section& section, core::TextWriter& body) {
    const StackStyle style{!symbolsBroken_, moduleColumn_};
    switch (section.kind) {
    case SectionKind::FailingThread:
        WriteFrames(body, std::span<const std::uint32_t>(frames_.data(), frameCount_), style,
                    framesLeftOut_);
        break;
    case SectionKind::MainThread:
        WriteThreadStack(body, mainThread_, mainStackBase_, style);
        break;
    case SectionKind::OtherThread:
        WriteThreadStackOf(body, section.threadId, style);
        if (section.threadId == lastListedThread_ && threadsLeftOut_ > 0) {
            core::AppendThreadsLeftOutLine(body, threadsLeftOut_);
        }
        break;
    case SectionKind::Plugin: {
        const std::size_t size = section.plugin->routine(section.body);
        body.Clear();
        body.Append(std::string_view(section.body.data(), std::min(size, section.body.size())));
        break;
    }
    case SectionKind::Registers:
        WriteRegisters(body);
        break;
    case SectionKind::StackDump:
        WriteStackDump(body);
        break;
    case SectionKind::Disassembly:
        WriteDisassemblySection(body, failure_.address, style.withSymbols);
        break;
    case SectionKind::Reporter:
        break; // filled by NoteReporterFailure
    }
}

void BugReportComposer::MarkDone(Section& section, LONG state) {
    ::AcquireSRWLockExclusive(&lock_);
    section.state = state;
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
    ReportTimings& t = timings_;
    if (t.count < ReportTimings::kMaxSections) {
        ReportTimings::Entry& entry = t.sections[t.count];
        const std::size_t length = std::min(section.titleSize, sizeof(entry.title) - 1);
        std::copy_n(section.title.data(), length, entry.title);
        entry.title[length] = '\0';
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        entry.done = now.QuadPart;
        ::InterlockedIncrement(&t.count);
    }
}

// Computes one section into its body, guarded: a failing step leaves an error line naming it.
void BugReportComposer::ComputeSection(Section& section) {
    core::TextWriter body(section.body);
    std::uint32_t code = 0;
    auto step = [&] { WriteSection(section, body); };
    bool done = RunGuarded(step, code);
    const bool usesSymbols =
        section.kind == SectionKind::FailingThread || section.kind == SectionKind::MainThread ||
        section.kind == SectionKind::OtherThread || section.kind == SectionKind::Disassembly;
    if (!done && !symbolsBroken_ && usesSymbols) {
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
    ResumeSuspendedThread();
    // The error line replaces whatever the step had written.
    body.Clear();
    body.Append(">> error while ");
    body.Append(StepName(section.kind));
    body.Append(": ");
    body.Append(core::StructuredExceptionClass(code));
    section.bodySize = body.Size();
    MarkDone(section, kFailed);
}

// The "callstack crc", from the failing thread's stack as far as it was read.
void BugReportComposer::ComputeCallstackCrc() {
    core::CallstackCrcText crc;
    if (frameCount_ > 0) {
        crc = core::CallstackCrcValue(locations_[0], std::span<const core::CodeLocation>(
                                                         locations_.data() + 1, frameCount_ - 1));
    } else {
        DWORD base = 0;
        std::array<char16_t, kModuleNameSize> name{};
        std::uint32_t code = 0;
        auto locate = [&] { ModuleOf(failure_.address, base, name); };
        RunGuarded(locate, code);
        const core::CodeLocation failure{name.data(),
                                         name[0] != 0 ? failure_.address - base : failure_.address};
        crc = core::CallstackCrcValue(failure, {});
    }
    // Read by the handler thread while the plug-ins still run.
    ::AcquireSRWLockExclusive(&lock_);
    std::copy(crc.chars.begin(), crc.chars.end(), crcValue_.begin());
    crcSize_ = crc.kSize;
    ::ReleaseSRWLockExclusive(&lock_);
}

bool BugReportComposer::NeedsOnlyTheFailure(SectionKind kind) {
    return kind == SectionKind::Registers || kind == SectionKind::StackDump;
}

// What needs only the captured failure: the failing thread's frames with the "callstack crc",
// the registers and the stack dump take no lock and allocate nothing, so even a report that a
// blocked section never lets complete carries them.
void BugReportComposer::ComputeEssentials() {
    std::uint32_t code = 0;
    auto column = [this] { moduleColumn_ = LoadedModulesColumn(); };
    RunGuarded(column, code);
    auto walk = [this] { WalkFailingThread(); };
    RunGuarded(walk, code);
    ComputeCallstackCrc();
    for (std::size_t i = 0; i < sectionCount_; ++i) {
        if (NeedsOnlyTheFailure(sections_[i].kind)) {
            ComputeSection(sections_[i]);
        }
    }
}

void BugReportComposer::ComputeSections(std::string_view noPlugins) {
    // The essentials first; then the sections read from this process's own state, and the
    // plug-ins, which call into the system and may take long or never return, last.
    std::uint32_t code = 0;
    ComputeEssentials();
    if (listThreads_) {
        auto threads = [this] { AddOtherThreads(failure_.threadId); };
        if (!RunGuarded(threads, code)) {
            NoteReporterFailure("listing the threads", code);
        }
    }
    for (std::size_t i = 0; i < sectionCount_; ++i) {
        const SectionKind kind = sections_[i].kind;
        if (kind != SectionKind::Reporter && kind != SectionKind::Plugin &&
            !NeedsOnlyTheFailure(kind)) {
            ComputeSection(sections_[i]);
        }
    }
    // The plug-ins query the system at length: not before the box is on screen, which they
    // would slow down.
    if (noPlugins.empty() && shownEvent_ != nullptr) {
        ::WaitForSingleObject(shownEvent_, kShownWaitLimitMs);
    }
    for (std::size_t i = 0; i < sectionCount_; ++i) {
        Section& section = sections_[i];
        if (section.kind != SectionKind::Plugin) {
            continue;
        }
        if (noPlugins.empty()) {
            ComputeSection(section);
            continue;
        }
        core::TextWriter body(section.body);
        body.Append(">> not run: ");
        body.Append(noPlugins);
        section.bodySize = body.Size();
        MarkDone(section, kDone);
    }
    ::AcquireSRWLockExclusive(&lock_);
    complete_ = 1;
    ::InterlockedIncrement(&revision_);
    ::ReleaseSRWLockExclusive(&lock_);
    timings_.complete = 1;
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
    out.Append(std::string_view(header_.data(), headerSize_));
    out.AppendHeaderLine(core::kCallstackCrcLabel,
                         complete && crcSize_ > 0 ? std::string_view(crcValue_.data(), crcSize_)
                                                  : std::string_view("will be calculated soon"));
    out.Append(std::string_view(header_.data() + headerTailStart_, headerTailSize_));
    for (std::size_t i = 0; i < sectionCount_; ++i) {
        const Section& section = sections_[i];
        if (section.kind == SectionKind::Reporter && section.bodySize == 0) {
            continue;
        }
        out.Append(std::string_view(section.title.data(), section.titleSize));
        out.Append(":\r\n");
        if (section.state == kPending) {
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
    return FileText(text_);
}

std::string_view BugReportComposer::RescueText(const CapturedFailure& failure,
                                               std::string_view reason, bool loaderFree,
                                               bool ownSections) {
    if (begun_ == 0) {
        symbolsBroken_ = true;
        Begin(failure, loaderFree);
    }
    if (ownSections) {
        ComputeEssentials();
        for (std::size_t i = 0; i < sectionCount_; ++i) {
            if (sections_[i].kind == SectionKind::FailingThread) {
                ComputeSection(sections_[i]);
            }
        }
    }
    NoteLeftOut(reason);
    return FileText(rescue_); // not text_, which the box's thread may be filling
}

bool BugReportComposer::WasShown() const {
    return shownEvent_ != nullptr && ::WaitForSingleObject(shownEvent_, 0) == WAIT_OBJECT_0;
}

std::string_view BugReportComposer::MinimalText(std::string_view failedStep, std::uint32_t code) {
    core::TextWriter out(minimal_);
    std::array<char, 64> value{};
    core::TextWriter v(value);
    AppendFailureTime(v, failure_.time);
    out.AppendHeaderLine(core::kDateTimeLabel, v.View());
    out.AppendHeaderLine(core::kExecutableLabel, facts_.executable);
    out.AppendHeaderLine(core::kExecDateTimeLabel, facts_.execDateTime);
    out.AppendHeaderLine(core::kCallstackCrcLabel,
                         core::CallstackCrcValue({u"", failure_.address}, {}).view());
    out.AppendHeaderLine(core::kExceptionClassLabel,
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
    core::TextWriter text(text_);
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
