// The text format of a bug report, as far as the report composer writes it and the bug report
// file reads it back. Both sides use only what is here, so the two can never disagree.
//
// Lines. A report is UTF-8 text whose lines are separated by CR LF; a line break is always the
// pair CR LF, and a CR or an LF on its own is an ordinary byte of its line. A report holds no
// empty line anywhere inside it and ends without a line break of its own.
//
// Header lines. The report starts with its header, one line per fact: the label (at most 18
// characters), blanks up to column kHeaderLabelWidth (so at least one), ": " and the value, as
// FormatHeaderLine writes it. The header is the run of such lines from the report's first line
// on; the first line of any other form ends it, so a section line further down that happens to
// look like a header line is never read as one. Section lines must therefore not start with a
// label, blanks and a colon in column 19. A value holds no line break (FormatHeaderLine turns CR
// and LF into blanks; the composer writes every value by the outside-text rule of
// core::TextWriter, which makes every control character a blank).
//
// Reports in the file. Every report in the bug report file is followed by CR LF CR LF. A report
// starts where "date/time" stands at the start of the content or right after a CR LF, and runs
// to the first CR LF CR LF after its start, that blank line included, provided that blank line
// ends no later than where the next report starts. Text after a report's blank line and before
// the next report's start is foreign text: it belongs to no report and stays where it is.
//
// A report without such a blank line (bad content: a file cut short, a line break lost) is
// unterminated. It runs up to the next report's start or to the end of the content, but nothing
// can tell its own text from foreign text after it, so it is never taken as an earlier report of
// a repeated failure and never removed for one; only the size limit can drop it, together with
// everything else before a kept report.
//
// "callstack crc". Its value names the failure's code location and the failing thread's call
// stack: "$" and 8 lower-case hex digits of the CRC-32 over the failure location, "-", "$" and
// 8 lower-case hex digits of the CRC-32 over the frames of the call stack, for example
// "$1c2d3e4f-$a0b1c2d3". Both are taken over module-relative addresses (the module's file name
// and the offset into it), never over absolute addresses, which differ from run to run when
// the system loads the image elsewhere. Two failures are the same crash location through the
// same call stack exactly when the whole values are equal.
//
// "count". Only the copy of a report in the file carries it, right after its "callstack crc"
// line, in the same header-line form; the value is a decimal number from 2 up to
// kMaxBugReportCount.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

// The column of the colon in every header line: the longest label, "largest free block", has
// 18 characters, so every label is padded with blanks to 19 and followed by ": ".
inline constexpr std::size_t kHeaderLabelWidth = 19;

// The longest label a header line can take.
inline constexpr std::size_t kMaxHeaderLabelSize = kHeaderLabelWidth - 1;

namespace detail {

// Never defined: calling them while the compiler checks a label stops the build with their
// names in the message.
void HeaderLabelIsEmpty();
void HeaderLabelIsTooLong();

} // namespace detail

// The label of a header line the reporter writes, checked while compiling: at run time an
// empty or over-long label would cost its line, unnoticed.
class HeaderLabel {
public:
    // Implicit, so that a literal or a label constant is a label wherever one is asked for.
    consteval HeaderLabel(std::string_view text) : text_(text) {
        if (text.empty()) {
            detail::HeaderLabelIsEmpty();
        }
        if (text.size() > kMaxHeaderLabelSize) {
            detail::HeaderLabelIsTooLong();
        }
    }
    template <std::size_t N>
    consteval HeaderLabel(const char (&text)[N]) : HeaderLabel(std::string_view(text, N - 1)) {}

    constexpr std::string_view View() const noexcept { return text_; }

private:
    std::string_view text_;
};

// The labels that the bug report file reads back.
inline constexpr std::string_view kDateTimeLabel = "date/time";
inline constexpr std::string_view kCallstackCrcLabel = "callstack crc";
inline constexpr std::string_view kCountLabel = "count";
inline constexpr std::string_view kExecutableLabel = "executable";
inline constexpr std::string_view kExceptionClassLabel = "exception class";
inline constexpr std::string_view kVersionLabel = "version";
inline constexpr std::string_view kExecDateTimeLabel = "exec. date/time";

inline constexpr std::string_view kLineBreak = "\r\n";
// What follows every report in the file: the end of its last line and one blank line.
inline constexpr std::string_view kReportTerminator = "\r\n\r\n";
// A report's start after a line break, found through the CR LF that lies in front of it.
inline constexpr std::string_view kReportStartMarker = "\r\ndate/time";

// The highest count a report carries; a count in the file at or above it stays there.
inline constexpr std::uint32_t kMaxBugReportCount = 4294967295u;

// The size of the header line for `label` and `value`, its CR LF included.
std::size_t HeaderLineSize(std::string_view label, std::string_view value) noexcept;

// Writes the header line for `label` and `value`, ending in CR LF, to the start of `out` and
// returns its size; returns 0 and writes nothing when it does not fit or the label is empty or
// longer than kMaxHeaderLabelSize. Allocates nothing, so the composer can use it on the crash
// path.
std::size_t FormatHeaderLine(std::string_view label, std::string_view value,
                             std::span<char> out) noexcept;

// FormatHeaderLine into a new string, for code that may allocate.
std::string HeaderLine(std::string_view label, std::string_view value);

// One line of a header.
struct HeaderField {
    std::string_view label; // without its padding
    std::string_view value;
    std::size_t lineEnd; // offset just past the line's CR LF (or past the text's end)
};

// The header field of the given label in `report`, read as described above: the first header
// line with that label; nothing when the header has none.
std::optional<HeaderField> FindHeaderField(std::string_view report,
                                           std::string_view label) noexcept;

// The field of `line` (without its CR LF) read as a header line, its end noted as `lineEnd`;
// nothing when it is not one. Only its first kHeaderLabelWidth + 2 bytes decide that.
std::optional<HeaderField> ParseHeaderLine(std::string_view line, std::size_t lineEnd) noexcept;

// Whether `line` (without its CR LF) is read as a header line where the header runs.
bool IsHeaderLine(std::string_view line) noexcept;

// Whether a report starts at `offset` of `content` ("date/time" at the start or after CR LF).
bool IsReportStart(std::string_view content, std::size_t offset) noexcept;

// The start of the last report that starts before `before`, or nothing.
std::optional<std::size_t> PreviousReportStart(std::string_view content,
                                               std::size_t before) noexcept;

// Where the report starting at `start` ends: just past its blank line, or nothing when it is
// unterminated. `nextStart` is where the next report starts (or the content's size).
std::optional<std::size_t> TerminatedReportEnd(std::string_view content, std::size_t start,
                                               std::size_t nextStart) noexcept;

// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, as in zip and PNG).
class Crc32 {
public:
    // Continues the checksum over `bytes`.
    void Update(std::span<const std::uint8_t> bytes) noexcept;
    // The checksum of everything given so far.
    std::uint32_t Value() const noexcept { return ~state_; }

private:
    std::uint32_t state_ = 0xffffffffu;
};

// A code address as the module that holds it and the offset into it. An address outside every
// module has an empty module name and the address itself as offset.
struct CodeLocation {
    std::u16string_view module; // the module's file name; a folder in front of it is ignored
    std::uint32_t offset;
};

// Whether `value` is a "callstack crc" value as CallstackCrcValue writes it. A report saved
// before its crc was known holds a placeholder instead, which names no failure.
bool IsCallstackCrcValue(std::string_view value) noexcept;

// The "callstack crc" value, in a fixed-size buffer so that no allocation is needed.
struct CallstackCrcText {
    static constexpr std::size_t kSize = 19; // "$xxxxxxxx-$xxxxxxxx"
    std::array<char, kSize> chars;
    std::string_view view() const noexcept { return {chars.data(), chars.size()}; }
};

// The "callstack crc" value for a failure at `failure` with the failing thread's call stack
// `frames` (innermost first). Module names are compared without regard to the case of ASCII
// letters, as the system compares file names.
CallstackCrcText CallstackCrcValue(const CodeLocation& failure,
                                   std::span<const CodeLocation> frames) noexcept;

} // namespace core
