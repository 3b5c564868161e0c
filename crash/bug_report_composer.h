// The bug report of a failure: its header, composed as soon as the failure is taken over, and
// its sections, computed afterwards on another thread while the exception box shows the report
// as far as it goes.
#pragma once

#include "crash/report_source.h"
#include "crash/report_timings.h"
#include "win/windows_api.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace crash {

// Everything taken from the failing thread at the moment of the failure. Filled on that thread
// into memory reserved ahead, so taking it needs neither heap nor much stack.
struct CapturedFailure {
    // 0 for a failure reported by the run-time (C++ exception, terminate, abort, ...), which
    // brings its own class and message; otherwise the structured exception's code.
    DWORD code = 0;
    DWORD address = 0;     // where the failure occurred
    ULONG_PTR accessKind = 0;  // an access violation's first two parameters
    ULONG_PTR accessAddress = 0;
    bool hasAccessDetails = false;
    DWORD threadId = 0;
    DWORD stackBase = 0; // the failing thread's stack top, from its thread block
    FILETIME time{};     // when the failure was taken over (UTC)
    CONTEXT context{};
    std::array<char, 256> className{}; // UTF-8, zero-terminated; for code 0 only
    std::array<char, 1024> message{};  // UTF-8, zero-terminated; for code 0 only
    // For code 0: the frame pointer of a hook that the program called directly (a pure virtual
    // call lands in one), so that its caller is known exactly; 0 when the program's frame has
    // to be searched for on the stack.
    DWORD hookFrame = 0;
};

// The top of the calling thread's stack, from its thread block.
DWORD CurrentStackBase();

// Composes one bug report. Install-time work (Prepare) reserves every buffer and reads the
// facts that do not change while the process runs; after a failure nothing is allocated.
class BugReportComposer final : public ReportSource {
public:
    // At install time, on the main thread: reserves the memory, notes the main thread and its
    // stack, and reads the facts that stay the same. Returns false when the memory could not
    // be reserved.
    bool Prepare();

    // At install time: the reporter's own threads, which the report does not list.
    void NoteReporterThreads(DWORD handler, DWORD composer);

    // On the handler thread, first of all: the process's memory for the header, read before
    // the handling releases the address space it kept in reserve.
    void NoteMemoryState();

    // On the handler thread, at once after the failure: the header and the section titles.
    void Begin(const CapturedFailure& failure);

    // On the composing thread: computes the sections in order, each one guarded, so a failing
    // step leaves an error line in its section and the rest goes on.
    void ComputeSections();

    // Notes that a step outside the sections failed (the box, the wait), so that the report
    // says so in its last section.
    void NoteReporterFailure(std::string_view step, std::uint32_t code);

    // Notes in the same section that the report was given up on before it was complete.
    void NoteIncomplete(std::string_view reason);

    // The whole report as UTF-8, once complete (or as far as it goes). Handler thread only.
    std::string_view Text();

    // A minimal report for when composing itself failed: what is known of the failure and what
    // failed in the reporter. Handler thread only.
    std::string_view MinimalText(std::string_view failedStep, std::uint32_t code);

    std::uint32_t Revision() override;
    void Snapshot(std::u16string& out, bool& complete) override;
    bool IsComplete() override;
};

// The composer of the process's failure (there is only one).
BugReportComposer& Composer();

} // namespace crash
