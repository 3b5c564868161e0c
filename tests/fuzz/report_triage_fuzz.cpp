// The triage's reading path over arbitrary file content: finding the reports, parsing each one
// (header, failing thread's stack, modules, disassembly) and grouping them.
//
// Besides what the sanitizers catch, every run checks what the reading promises whatever the
// content: the reports lie in order without overlapping, each starts where the save's rules
// say a report starts, a terminated one ends with the blank line, and every report counts.
#include "core/report/bug_report_format.h"
#include "core/report/report_reader.h"
#include "core/report/report_triage.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto spans = core::FindReports(content);
    std::size_t previousEnd = 0;
    for (const core::ReportSpan& span : spans) {
        Check(span.start >= previousEnd && span.start < span.end && span.end <= size);
        Check(core::IsReportStart(content, span.start));
        const std::string_view text = content.substr(span.start, span.end - span.start);
        Check(!span.terminated || text.ends_with(core::kReportTerminator));
        const core::ParsedReport report = core::ParseReport(text);
        Check(report.count >= 1);
        Check(report.framesSectionStart <= report.framesSectionEnd &&
              report.framesSectionEnd <= text.size());
        (void)core::ModuleBase(text, report.executable);
        (void)core::DisassembledCode(text);
        previousEnd = span.end;
    }
    core::Triage triage;
    Check(triage.AddFile("fuzz.txt", content) == spans.size());
    Check(triage.Reports() == spans.size());
    std::uint64_t reports = 0;
    for (const core::SignatureGroup* group : triage.Sorted()) {
        reports += group->reports;
        Check(triage.Find(group->id) != nullptr);
    }
    Check(reports == spans.size());
    return 0;
}
