// The bug report of a failure: its header, composed as soon as the failure is taken over, and
// its sections, computed afterwards on two other threads while the exception box shows the
// report as far as it goes.
#pragma once

#include "core/report/bug_report_format.h"
#include "core/stack/program_frame.h"
#include "crash/captured_failure.h"
#include "crash/plugins/registry.h"
#include "crash/report/failing_stack.h"
#include "crash/report/header_facts.h"
#include "crash/report/report_arena.h"
#include "crash/report/report_catalogue.h"
#include "crash/report/timings.h"
#include "crash/ui/report_source.h"
#include "win/loaded_modules.h"
#include "win/process_list.h"
#include "win/windows_api.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace crash {

// Composes one bug report. Install-time work (Prepare) reserves every buffer and reads the
// facts that do not change while the process runs; after a failure nothing is allocated, except
// by the reading of names and lines (symbols.h) and of a run-time failure's place in the
// program, each in a guarded step of its own.
class BugReportComposer final : public ReportSource {
public:
    // Room for a section's title: the longest is a thread's, its name as ThreadName writes it
    // (in quotes where it would read as a header line) and its ID.
    static constexpr std::size_t kTitleSize = kThreadNameTextSize + 32;

    // At install time, on the main thread: reserves the memory, notes the main thread and its
    // stack, and reads the facts that stay the same. Returns false when the memory could not
    // be reserved.
    bool Prepare();

    // The reporter's own threads, which the report does not list (0 for one not running).
    void NoteReporterThreads(DWORD handler, DWORD composer, DWORD plugins);

    // On the handler thread, first of all: the process's memory for the header, read before
    // the handling releases the address space it kept in reserve.
    void NoteMemoryState();

    // On the handling thread, at once after the failure: the section titles, so that the
    // sections can be computed while the header is written.
    void BeginSections(const CapturedFailure& failure);

    // On the handling thread, after BeginSections: the header. Without `loaderFree` nothing that
    // may load a DLL is tried (see WriteHeaderLines).
    void WriteHeader(bool loaderFree);

    // Both, one after the other.
    void Begin(const CapturedFailure& failure, bool loaderFree);

    // On the composing thread: computes the sections other than the plug-ins', in order, each
    // one guarded, so a failing step leaves an error line in its section and the rest goes on.
    void ComputeOwnSections();

    enum class PluginOrder { FromTheFirst, FromTheLast };

    // The plug-ins' sections that no other thread has taken, each guarded, in `order`: on the
    // plug-ins' thread beside ComputeOwnSections from the first, and on the composing thread
    // after its own sections from the last, so that the two share them. With a reason in
    // `noPlugins` the plug-ins do not run, and their sections say why. The report is complete
    // once every section is.
    void ComputePlugins(std::string_view noPlugins, PluginOrder order);

    // On the thread that computes the sections: its own, then the plug-ins' from the last.
    void ComputeSections(std::string_view noPlugins);

    // Notes that a step outside the sections failed (the box, the wait), so that the report
    // says so in its last section.
    void NoteReporterFailure(std::string_view step, std::uint32_t code);

    // Notes in the same section what the reporter gave up on, and why.
    void NoteLeftOut(std::string_view reason);

    // The whole report as UTF-8, once complete (or as far as it goes). Handler thread only.
    std::string_view Text();

    // On the failing thread, when the handling got stuck: the report as far as it has been
    // composed, with `reason` in its last section. A header that never completed is composed
    // again here (without the symbols, which the stuck thread may be reading); with
    // `ownSections` nobody computed the sections, and what needs only the captured failure is
    // computed here.
    std::string_view RescueText(const CapturedFailure& failure, std::string_view reason,
                                bool loaderFree, bool ownSections);

    // Whether Shown has been called.
    bool WasShown() const;

    // A minimal report for when composing itself failed: what is known of the failure and what
    // failed in the reporter. Handler thread only.
    std::string_view MinimalText(std::string_view failedStep, std::uint32_t code);

    const ReportTimings& Timings() const { return timings_; }

    std::uint32_t Revision() override;
    void Snapshot(std::u16string& out, bool& complete) override;
    bool IsComplete() override;
    void Shown() override;

    // The threads listed beside the failing and the main thread.
    static constexpr std::size_t kMaxOtherThreads = 32;

private:
    // The process's thread IDs read from the list: the listed ones are found among the first.
    static constexpr std::size_t kMaxListedThreadIds = 4096;
    static constexpr std::size_t kMaxSections = MostSections(kMaxOtherThreads);

    // A section is taken (kComputing) by the one thread that computes it.
    enum SectionState : LONG { kPending = 0, kDone = 1, kFailed = 2, kComputing = 3 };

    struct Section {
        const ReportSection* entry = nullptr; // its entry in the catalogue
        const ReportPlugin* plugin = nullptr;
        std::array<char, kTitleSize> title{};
        std::size_t titleSize = 0;
        std::span<char> body;
        std::size_t bodySize = 0;
        DWORD threadId = 0; // for another thread's section
        volatile LONG state = kPending;
    };

    Section& AddSection(const ReportSection& entry, std::string_view title);
    bool Take(Section& section);
    void PartDone();
    void AddOtherThreads(DWORD failingThreadId);
    void LocateProgramFrame();
    void ComputeSection(Section& section);
    void ComputePhase(SectionPhase phase, std::size_t count);
    void ComputeCallstackCrc();
    void ComputeEssentials();
    void MarkDone(Section& section, LONG state);
    void AppendReporterLine(std::initializer_list<std::string_view> parts);
    void Assemble(core::TextWriter& out, bool complete);
    std::string_view FileText(std::span<char> buffer);

    bool prepared_ = false;
    volatile LONG sectionsBegun_ = 0; // the section titles are complete
    volatile LONG begun_ = 0;         // the header is complete too
    ReportArena arena_;
    std::size_t headerSize_ = 0;      // the lines before "callstack crc"
    std::size_t headerTailStart_ = 0; // the lines after it start here in the header
    std::size_t headerTailSize_ = 0;
    std::array<char, core::CallstackCrcText::kSize> crcValue_{};
    std::size_t crcSize_ = 0;
    // The sections stay where they are made, so that the plug-ins' thread can fill its own
    // while the composing thread adds the other threads'; `order_` puts them in the report's
    // order.
    std::array<Section, kMaxSections> sections_{};
    std::array<Section*, kMaxSections> order_{};
    std::size_t sectionCount_ = 0;
    std::size_t titledCount_ = 0; // the sections BeginSections made, before the other threads'
    volatile LONG partsLeft_ = 0; // the plug-ins' sections, and the composing thread's part
    bool listThreads_ = false;
    std::size_t otherThreadsAt_ = 0; // where the other threads' sections go in the order
    Section* reporterSection_ = nullptr;
    HANDLE shownEvent_ = nullptr; // set once the box is on screen, or cannot be shown
    volatile LONG revision_ = 0;
    volatile LONG complete_ = 0;
    SRWLOCK lock_ = SRWLOCK_INIT; // taken by the reporter's threads only
    win::SystemProcessList processList_;
    CapturedFailure failure_{};
    // A run-time failure is reported at the program's call of the failure routine: its frame
    // replaces eip, esp and ebp of the captured context (the rest stays as captured).
    std::optional<core::ProgramFrame> programFrame_;
    DWORD mainThreadId_ = 0;
    DWORD mainStackBase_ = 0;
    HANDLE mainThread_ = nullptr;
    std::array<DWORD, 3> reporterThreads_{};
    bool symbolsBroken_ = false; // reading symbols failed once: stacks go on without them
    ReportTimings timings_{};
    std::uint32_t exceptionNumber_ = 0;
    MemoryState memory_;
    HeaderFacts facts_;
    FailingStack failingStack_;
    std::size_t moduleColumn_ = core::kMinModuleColumn;
    DWORD lastListedThread_ = 0; // the last thread with a section of its own
    std::size_t threadsLeftOut_ = 0;
    std::array<char, 4096> minimal_{};
};

} // namespace crash
