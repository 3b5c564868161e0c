// The pieces of a bug report's text that need no operating system: values of the header lines,
// section titles, the register block, the stack dump, call-stack lines, the frame-chain walk and
// the exception's class and message. Everything writes into a buffer the caller owns and
// allocates nothing, so the crash path can use it after a failure that left the heap unusable.
#pragma once

#include "core/report/bug_report_format.h"
#include "core/text_writer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core {

// The most bytes a header value takes, its cut marker included: a command line of 32767
// characters would otherwise crowd the lines after it out of the header.
inline constexpr std::size_t kMaxHeaderValueSize = 4096;

// A header line: the label padded to the header's column, ": ", the value as outside text
// (TextWriter::AppendOutsideText) and CR LF. A value longer than its room (kMaxHeaderValueSize
// bytes, or less where the buffer has less left) is cut at a whole character and ends in
// "... (N more characters)". Only a line whose label, separator and marker do not fit is left
// out, and that marks the writer truncated.
void AppendHeaderLine(TextWriter& out, HeaderLabel label, std::string_view value) noexcept;

// A local time as the system gives it.
struct LocalTime {
    std::uint16_t year, month, day, hour, minute, second, milliseconds;
};

// "2026-12-20 22:36:29.123": the "date/time" value.
void AppendDateTime(TextWriter& out, const LocalTime& time) noexcept;

// "2026-12-20 22:36": the "exec. date/time" value.
void AppendDateTimeToMinute(TextWriter& out, const LocalTime& time) noexcept;

// A length of time: "02:03:04" below a day, "1 day 02:03:04", "3 days 02:03:04" above.
void AppendDuration(TextWriter& out, std::uint64_t milliseconds) noexcept;

// Bytes in whole MB (1048576 bytes), rounded down: "1234 MB".
void AppendMegabytes(TextWriter& out, std::uint64_t bytes) noexcept;

// A thread's section title without its colon: the name, as outside text, and the ID in
// parentheses ("main thread ($1a2b)", "probe worker ($40)"); a thread without a name is
// "thread $3c". The title stands at a line's start, so a name that would make it read as a
// report's start ("date/time ...") or as a header line is put in double quotes.
void AppendThreadTitle(TextWriter& out, std::string_view name, std::uint32_t threadId) noexcept;

// The last line of a call stack cut short, ending in CR LF: ">> 17 more frames not shown", or
// "at least N more" once the count reached kMaxFramesCounted.
void AppendFramesLeftOutLine(TextWriter& out, std::size_t framesLeftOut) noexcept;

// The last line of a thread list cut short, ending in CR LF: ">> 5 more threads not listed".
void AppendThreadsLeftOutLine(TextWriter& out, std::size_t threadsLeftOut) noexcept;

// The registers of the "cpu registers" section.
struct CpuRegisters {
    std::uint32_t eax, ebx, ecx, edx, esi, edi, eip, esp, ebp;
};

// Three lines, each ending in CR LF, each register as "eax = 0012FF40".
void AppendRegisterBlock(TextWriter& out, const CpuRegisters& registers) noexcept;

// The most lines the stack dump holds, and the bytes on each.
inline constexpr std::size_t kStackDumpLines = 20;
inline constexpr std::size_t kStackDumpBytesPerLine = 16;

// The stack dump of `bytes`, which were read from address `start` upward: one line per 16 bytes
// (at most kStackDumpLines), each ending in CR LF: the address, the bytes in hex, then the bytes
// as characters with '.' for anything outside printable ASCII.
void AppendStackDump(TextWriter& out, std::uint32_t start,
                     std::span<const std::uint8_t> bytes) noexcept;

// What a call-stack entry shows once its symbols are read. Empty views and zero lines stand
// for what is not known.
struct CallStackEntry {
    std::uint32_t address = 0;
    std::uint32_t moduleOffset = 0; // the address less the module's base
    std::u16string_view module;     // the module's file name; empty: in no module
    std::string_view function;      // demangled, or the nearest export's name
    bool hasFunctionOffset = false; // the function's start is known
    std::uint32_t functionOffset = 0;
    std::string_view unit; // the source file, as recorded (only its name is shown)
    std::uint32_t line = 0;
    bool hasLineDistance = false;
    std::int64_t lineDistance = 0; // the line less the function's first line
};

// The narrowest module column of a call stack, and the widest.
inline constexpr std::size_t kMinModuleColumn = 16;
inline constexpr std::size_t kMaxModuleColumn = 64;

// The module column for a report whose longest module name has `longestName` characters: wide
// enough for that name and one blank, within [kMinModuleColumn, kMaxModuleColumn].
std::size_t ModuleColumnWidth(std::size_t longestName) noexcept;

// Which relative values a call-stack line shows (ShowRelAddrs, ShowRelLines), and how wide its
// module column is (the same for every stack of a report, so that all of them line up).
struct CallStackLayout {
    bool relativeAddresses = true;
    bool relativeLines = true;
    std::size_t moduleColumn = kMinModuleColumn;
};

// One entry of a call stack, ending in CR LF, in fixed columns so that the stack reads as a
// table: the address, the offset ("+1A" from the function's start, or "+00001234" from the
// module's when no function start is known), the module (padded to the layout's module column;
// a longer name gets one blank), the unit's file name
// (padded to 16), the line (right-aligned in 5) and its distance ("+3", padded to 5), then the
// function. Unknown values leave their columns blank; trailing blanks are dropped. The module,
// unit and function names are outside text:
//   "00401234 +1A       crash_probe.exe main.cpp           42 +3    ReadNull()"
//   "7B012345 +00012345 ntdll.dll"
// An entry in no module shows its address and "(no module)".
void AppendCallStackEntry(TextWriter& out, const CallStackEntry& entry,
                          const CallStackLayout& layout) noexcept;

// The most frames a walk counts beyond those it lists.
inline constexpr std::size_t kMaxFramesCounted = 100000;

// What is known of a structured exception.
struct StructuredException {
    std::uint32_t code;
    std::uint32_t address;
    std::u16string_view module; // the module holding `address`, empty when none
    // For an access violation: 0 read, 1 write, 8 execution; and the address accessed.
    std::uint32_t accessKind = 0;
    std::uint32_t accessAddress = 0;
    bool hasAccessDetails = false;
};

// The exception class of a structured exception: "access violation", "stack overflow", ...;
// "system exception" for a code it does not name.
std::string_view StructuredExceptionClass(std::uint32_t code) noexcept;

// Its message: "Access violation at address 00401234 in module 'x.exe'. Read of address
// 00000000.", "Stack overflow at address 00401234 in module 'x.exe'.", and for an unnamed code
// "Exception C0001234 at address ...".
void AppendStructuredExceptionMessage(TextWriter& out,
                                      const StructuredException& exception) noexcept;

// The message of a failure that the run-time reports (a C++ exception's what(), "The program
// called abort.") with the place in the program where it was raised, when that is known:
// "probe failure (at address 00401234 in module 'x.exe')".
void AppendRunTimeFailureMessage(TextWriter& out, std::string_view message, std::uint32_t address,
                                 std::u16string_view module) noexcept;
// One group of a user's access token: its SID as the system lays it out, and its attributes
// (SE_GROUP_* bits).
struct TokenGroup {
    std::span<const std::uint8_t> sid;
    std::uint32_t attributes = 0;
};
inline constexpr std::uint32_t kGroupEnabled = 0x4;         // SE_GROUP_ENABLED
inline constexpr std::uint32_t kGroupUseForDenyOnly = 0x10; // SE_GROUP_USE_FOR_DENY_ONLY

// Whether `sid` is the builtin Administrators group, S-1-5-32-544.
bool IsAdministratorsSid(std::span<const std::uint8_t> sid) noexcept;

// Whether the user belongs to the Administrators group ("<admin>"): the token holds that group
// enabled, or for deny only, as it does for a member whose process is not elevated. A group
// that is neither (a restricted token's) does not count.
bool HoldsAdministratorsGroup(std::span<const TokenGroup> groups) noexcept;

} // namespace core
