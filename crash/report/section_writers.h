// The writers of the report's sections, as report_catalogue.h lists them: each writes one
// section's body from what the composer captured and read for the failure.
#pragma once

#include "core/report/bug_report_text.h"
#include "core/stack/program_frame.h"
#include "crash/captured_failure.h"
#include "crash/plugins/registry.h"
#include "crash/report/failing_stack.h"
#include "crash/report/thread_stacks.h"
#include "win/windows_api.h"

#include <cstddef>
#include <optional>
#include <span>

namespace crash {

// What a section's writer reads.
struct SectionInput {
    // The failure as captured, with a run-time failure's eip, esp and ebp replaced by the
    // program's frame that called the failure routine.
    const CapturedFailure& failure;
    const std::optional<core::ProgramFrame>& programFrame;
    const FailingStack& failingStack;
    StackStyle style;
    HANDLE mainThread;
    DWORD mainStackBase;
    // Another thread's section: that thread, and for the last one listed, how many threads
    // were left out.
    DWORD threadId;
    std::size_t threadsLeftOut;
    // A plug-in's section: the plug-in and the section's body, which its routine fills.
    const ReportPlugin* plugin;
    std::span<char> body;
};

void WriteFailingThreadSection(const SectionInput& input, core::TextWriter& body);
void WriteMainThreadSection(const SectionInput& input, core::TextWriter& body);
void WriteOtherThreadSection(const SectionInput& input, core::TextWriter& body);
void WritePluginSection(const SectionInput& input, core::TextWriter& body);
void WriteRegistersSection(const SectionInput& input, core::TextWriter& body);
void WriteStackDumpSection(const SectionInput& input, core::TextWriter& body);
void WriteDisassemblingSection(const SectionInput& input, core::TextWriter& body);

} // namespace crash
