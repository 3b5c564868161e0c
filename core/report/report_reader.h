// Reading bug reports back from collected files, for the triage of many of them: where each
// report of a file's content lies (by the same rules as the save, bug_report_format.h), its
// header values and the failing thread's call stack as AppendCallStackEntry wrote it. Takes byte
// buffers and keeps views into them; nothing here allocates beyond the frame list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

// Where one report lies in a file's content: [start, end). An unterminated report runs up to
// the next report's start or the content's end, and `end` is that.
struct ReportSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    bool terminated = false;
};

// Every report of `content`, in the order of the file (oldest first). Text before the first
// start and between a report's blank line and the next start is foreign and belongs to none.
std::vector<ReportSpan> FindReports(std::string_view content);

// One entry of a call stack. Empty views and zero stand for what the entry does not show.
struct ReportFrame {
    std::uint32_t address = 0;
    bool inModule = false; // false: "(no module)"
    // The offset shown: from the function's start, or (moduleOffset) from the module's, which
    // the entry shows when no function start was known.
    std::uint32_t offset = 0;
    bool moduleOffset = false;
    std::string_view module;
    std::string_view unit;
    std::uint32_t line = 0;
    std::string_view function;
};

// A code range shown under "disassembling": the bytes at `address`.
struct ReportCode {
    std::uint32_t address = 0;
    std::string_view hexBytes; // "89 5c 24 08", as the report shows them
};

struct ParsedReport {
    std::string_view dateTime;
    std::string_view executable;
    std::string_view execDateTime;
    std::string_view version;
    std::string_view callstackCrc;
    std::string_view exceptionClass;
    std::string_view exceptionMessage;
    // The "count" line's value; 1 without one or when it is not a decimal number.
    std::uint64_t count = 1;
    std::string_view failingThread;   // the title of the first call stack, without its colon
    std::vector<ReportFrame> frames;  // that stack's entries, innermost first
    std::size_t framesSectionEnd = 0; // offset just past that stack's last line
    std::size_t framesSectionStart = 0;
};

// Reads `report` (one report's text). The header is read as FindHeaderField reads it: the run
// of header lines from the first line on, the first line of each label counting.
ParsedReport ParseReport(std::string_view report);

// Parses one call-stack line without its two leading blanks and CR LF. `executable` names the
// module whose name may hold blanks (the report's "executable"); any other module name ends
// at its first blank. Nothing when the line is no entry.
std::optional<ReportFrame> ParseCallStackEntry(std::string_view line,
                                               std::string_view executable = {});

// The base address of `module` as the report's "modules" section lists it.
std::optional<std::uint32_t> ModuleBase(std::string_view report, std::string_view module);

// The call stack of a thread besides the failing one.
struct ReportStack {
    std::string_view title; // without its colon
    std::size_t start = 0;  // offset of its first entry line, just past the title
    std::size_t end = 0;    // offset just past its last line
    std::vector<ReportFrame> frames;
};

// The stacks of the other threads of `report`, in the report's order: of the run of sections right
// after the failing thread's whose titles are thread titles as AppendThreadTitle writes them
// ("main thread ($1a4)", "thread $3c"), those whose lines all read as call-stack entries.
std::vector<ReportStack> OtherThreadStacks(std::string_view report, const ParsedReport& parsed);

// The lines of the "disassembling" section with their bytes.
std::vector<ReportCode> DisassembledCode(std::string_view report);

} // namespace core
