// The bug report's header: the facts that stay the same while the process runs, read once at
// install time, and the lines written after a failure from them, the failure and the moment.
#pragma once

#include "core/report/bug_report_text.h"
#include "crash/captured_failure.h"
#include "win/windows_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crash {

// Facts read once at install time, into strings that after a failure are only read.
struct HeaderFacts {
    std::string computerName, userName, registeredOwner, operatingSystem, systemLanguage;
    std::string processor, processId, commandLine, executable, execDateTime, version;
    bool severalProcessors = false;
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

// What the header's lines are written from after a failure.
struct HeaderInput {
    const HeaderFacts& facts;
    const CapturedFailure& failure;
    const MemoryState& memory;
    // Without it the lines that may load a DLL (the remote client's name, the display mode,
    // whose first query loads the display driver under Wine) are left out.
    bool loaderFree;
    std::uint32_t exceptionNumber;
    // A run-time failure's address is the program's call of the failure routine.
    bool located;
    // The exception's class and message as the "exception class" line found them, for the
    // "exception message" line after it; the message is known once messageSize is set.
    std::string_view exceptionClass{};
    std::array<char, 1280> message{};
    std::size_t messageSize = 0;
};

// The header's lines before "callstack crc", or those after it (the composer writes that line
// itself as the crc becomes known), as report_catalogue.h lists them. A line computed after the
// failure is guarded: one whose computation fails is left out, or given its fallback value, and
// the header goes on.
enum class HeaderPart { BeforeCrc, AfterCrc };
void WriteHeaderLines(core::TextWriter& out, HeaderInput& input, HeaderPart part);

// The values of the header lines computed after the failure (report_catalogue.h lists them).
// Each writes its value into `value` and returns false where the line is to be left out.
bool DateTimeValue(HeaderInput& input, core::TextWriter& value);
bool WtsClientNameValue(HeaderInput& input, core::TextWriter& value);
bool SystemUpTimeValue(HeaderInput& input, core::TextWriter& value);
bool ProgramUpTimeValue(HeaderInput& input, core::TextWriter& value);
bool PhysicalMemoryValue(HeaderInput& input, core::TextWriter& value);
bool FreeDiskSpaceValue(HeaderInput& input, core::TextWriter& value);
bool DisplayModeValue(HeaderInput& input, core::TextWriter& value);
bool AllocatedMemoryValue(HeaderInput& input, core::TextWriter& value);
bool LargestFreeBlockValue(HeaderInput& input, core::TextWriter& value);
bool ExceptionNumberValue(HeaderInput& input, core::TextWriter& value);
bool ExceptionClassValue(HeaderInput& input, core::TextWriter& value);
bool ExceptionMessageValue(HeaderInput& input, core::TextWriter& value);

// The reporter's own facts in the header.
inline constexpr std::string_view kReporterVersion = "1.0";
inline constexpr std::string_view kCompiledWith =
    "GCC " __VERSION__ ", mingw-w64 " __MINGW64_VERSION_STR;

// A FILETIME as one number of 100 ns units.
std::uint64_t FileTimeValue(const FILETIME& time);

// `time` (UTC) as the "date/time" value, in local time; nothing when it cannot be converted.
void AppendFailureTime(core::TextWriter& out, const FILETIME& time);

} // namespace crash
