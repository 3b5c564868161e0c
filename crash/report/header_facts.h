// The bug report's header: the facts that stay the same while the process runs, read once at
// install time, and the lines written after a failure from them, the failure and the moment.
#pragma once

#include "core/report/bug_report_text.h"
#include "crash/captured_failure.h"
#include "win/windows_api.h"

#include <cstdint>
#include <string>

namespace crash {

// Facts read once at install time, into strings that after a failure are only read.
struct HeaderFacts {
    std::string computerName, userName, registeredOwner, operatingSystem, systemLanguage;
    std::string processorLabel, processor, processId, commandLine, executable, execDateTime;
    std::string version;
    std::u16string executableName;
    std::wstring executableFolder;
    std::wstring executablePath;
};

// At install time (allocates): reads the facts.
void ReadHeaderFacts(HeaderFacts& facts);

// The process's memory, measured when the handling of a failure starts, before the reporter
// gives back the address space it kept in reserve.
struct MemoryState {
    bool known = false;
    std::uint64_t allocated = 0, largestFreeBlock = 0;
};

// One pass over the address space: committed private memory and the largest free gap.
void MeasureMemory(MemoryState& memory);

// The header's lines before "callstack crc". The lines computed after the failure are each
// guarded: a line whose computation fails is left out and the header goes on. Without
// `loaderFree` the lines that may load a DLL (the remote client's name, the display mode, whose
// first query loads the display driver under Wine) are left out too.
void WriteHeaderLines(core::TextWriter& out, const HeaderFacts& facts,
                      const CapturedFailure& failure, const MemoryState& memory, bool loaderFree);

// The lines after "callstack crc": the exception's number, class and message. `located` tells
// that a run-time failure's address is the program's call of the failure routine.
void WriteFailureLines(core::TextWriter& out, const CapturedFailure& failure,
                       std::uint32_t exceptionNumber, bool located);

// A FILETIME as one number of 100 ns units.
std::uint64_t FileTimeValue(const FILETIME& time);

// `time` (UTC) as the "date/time" value, in local time; nothing when it cannot be converted.
void AppendFailureTime(core::TextWriter& out, const FILETIME& time);

} // namespace crash
