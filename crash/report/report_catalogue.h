// The bug report's shape: its header lines in the report's order, with what decides whether a
// line is there and what writes it. The composer (composer.h) follows the table.
#pragma once

#include "core/report/bug_report_format.h"
#include "crash/report/header_facts.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace crash {

// What decides whether a header line is there.
enum class HeaderWhen {
    Always,
    NotEmpty,       // left out when its value is empty
    LoaderFree,     // may load a DLL: left out unless the loader is free (HeaderInput)
    MemoryMeasured, // the process's memory was measured as the handling started
    OneProcessor,
    SeveralProcessors,
};

// Where a header line's value comes from.
enum class HeaderSource {
    Fact,         // read at install time (HeaderFacts)
    Text,         // the same in every report
    Computed,     // computed after the failure, in a guarded step of its own
    CallstackCrc, // written by the composer as the crc becomes known
};

using HeaderValueWriter = bool (*)(HeaderInput& input, core::TextWriter& value);

struct HeaderValue {
    HeaderSource source;
    std::string HeaderFacts::*fact = nullptr;
    HeaderValueWriter compute = nullptr;
    // A Text line's value; a Computed line's where its computation fails (none: left out).
    std::string_view text = {};
};

constexpr HeaderValue Fact(std::string HeaderFacts::*fact) {
    return {HeaderSource::Fact, fact};
}
constexpr HeaderValue Text(std::string_view text) {
    return {HeaderSource::Text, nullptr, nullptr, text};
}
constexpr HeaderValue Computed(HeaderValueWriter compute, std::string_view ifFailed = {}) {
    return {HeaderSource::Computed, nullptr, compute, ifFailed};
}

struct HeaderLine {
    core::HeaderLabel label; // checked while compiling
    HeaderWhen when;
    HeaderValue value;
};

// One entry a line, in the report's order.
consteval auto HeaderTable() {
    using enum HeaderWhen;
    // clang-format off
    return std::to_array<HeaderLine>({
        // label                     when               value
        {core::kDateTimeLabel,       Always,            Computed(DateTimeValue)},
        {"computer name",            Always,            Fact(&HeaderFacts::computerName)},
        {"wts client name",          LoaderFree,        Computed(WtsClientNameValue)},
        {"user name",                Always,            Fact(&HeaderFacts::userName)},
        {"registered owner",         Always,            Fact(&HeaderFacts::registeredOwner)},
        {"operating system",         Always,            Fact(&HeaderFacts::operatingSystem)},
        {"system language",          Always,            Fact(&HeaderFacts::systemLanguage)},
        {"system up time",           Always,            Computed(SystemUpTimeValue)},
        {"program up time",          Always,            Computed(ProgramUpTimeValue)},
        {"processor",                OneProcessor,      Fact(&HeaderFacts::processor)},
        {"processors",               SeveralProcessors, Fact(&HeaderFacts::processor)},
        {"physical memory",          Always,            Computed(PhysicalMemoryValue)},
        {"free disk space",          Always,            Computed(FreeDiskSpaceValue)},
        {"display mode",             LoaderFree,        Computed(DisplayModeValue)},
        {"process id",               Always,            Fact(&HeaderFacts::processId)},
        {"allocated memory",         MemoryMeasured,    Computed(AllocatedMemoryValue)},
        {"largest free block",       MemoryMeasured,    Computed(LargestFreeBlockValue)},
        {"command line",             NotEmpty,          Fact(&HeaderFacts::commandLine)},
        {core::kExecutableLabel,     Always,            Fact(&HeaderFacts::executable)},
        {core::kExecDateTimeLabel,   Always,            Fact(&HeaderFacts::execDateTime)},
        {core::kVersionLabel,        NotEmpty,          Fact(&HeaderFacts::version)},
        {"compiled with",            Always,            Text(kCompiledWith)},
        {"reporter version",         Always,            Text(kReporterVersion)},
        {core::kCallstackCrcLabel,   Always,            {HeaderSource::CallstackCrc}},
        {"exception number",         Always,            Computed(ExceptionNumberValue)},
        {core::kExceptionClassLabel, Always,            Computed(ExceptionClassValue, "unknown")},
        {"exception message",        Always,            Computed(ExceptionMessageValue)},
    });
    // clang-format on
}
inline constexpr auto kHeaderLines = HeaderTable();

static_assert(std::count_if(kHeaderLines.begin(), kHeaderLines.end(),
                            [](const HeaderLine& line) {
                                return line.value.source == HeaderSource::CallstackCrc;
                            }) == 1,
              "the composer splits the header at its one callstack crc line");

} // namespace crash
