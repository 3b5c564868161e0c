// The text of the report plug-ins' sections ("modules", "processes", "hardware") as far as it
// needs no operating system: the layout of each line and the rules that keep a section well
// formed. The Win32 side only gathers the facts. Everything writes into a buffer the caller
// owns and allocates nothing, so the crash reporter can run it after a failure.
//
// A section is whole lines separated by CR LF, without a line break at its end and without an
// empty line (an empty line would end the report in the bug report file). A line that does not
// fit ends the section: it is dropped together with everything after it, so the section is cut
// at a line boundary. Every line starts with a fixed prefix (hex digits, digits, "+ " or
// "  - "), never with a header label or "date/time", and text taken from the system is written
// by the outside-text rule (TextWriter::AppendOutsideUtf16), which makes control characters,
// CR and LF among them, blanks.
#pragma once

#include "core/report/bug_report_text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace core {

// Writes a section line by line into a fixed buffer.
class SectionWriter {
public:
    explicit SectionWriter(std::span<char> out) noexcept : out_(out), line_(out) {}

    // Starts a line and returns the writer for its text; an unfinished line is dropped.
    TextWriter& BeginLine() noexcept;
    // Keeps the line when it fit whole and is not empty. A line that did not fit is dropped
    // and marks the section full: every later line is dropped too.
    void EndLine() noexcept;

    // True once a line was dropped for want of room.
    bool Full() const noexcept { return full_; }
    // The kept lines.
    std::string_view View() const noexcept { return {out_.data(), size_}; }
    std::size_t Size() const noexcept { return size_; }

private:
    std::span<char> out_;
    TextWriter line_;
    std::size_t size_ = 0;
    std::size_t lineStart_ = 0; // where the current line's text starts in out_
    bool full_ = false;
};

// Pads the line with blanks up to `column` characters (counting UTF-8 characters from the
// line's start); a line already that long or longer gets one blank.
void AppendPadding(TextWriter& line, std::size_t column) noexcept;

// A full path split at its last backslash or slash: the folder without the separator, and the
// file name. A path without a separator is all file name.
struct PathParts {
    std::u16string_view folder;
    std::u16string_view name;
};
PathParts SplitPath(std::u16string_view path) noexcept;

// A file version from a version resource's fixed part: "6.1.7601.17514".
struct FileVersion {
    std::uint32_t mostSignificant;  // major << 16 | minor
    std::uint32_t leastSignificant; // build << 16 | revision
};
void AppendFileVersion(TextWriter& line, const FileVersion& version) noexcept;

// Columns of a "modules" line: the base address, the file name, the file version, the folder.
inline constexpr std::size_t kModuleNameColumn = 10;
inline constexpr std::size_t kModuleVersionColumn = 36;
inline constexpr std::size_t kModuleFolderColumn = 54;

// "00400000  a.exe  6.1.7601.17514  C:\folder": the module's base address, then the file name,
// the file version ("-" when it has none) and the folder from its full path.
void AppendModuleLine(TextWriter& line, std::uint32_t base, std::u16string_view path,
                      const std::optional<FileVersion>& version) noexcept;

// The values of GetPriorityClass. Kept here so the core can name them without the system.
inline constexpr std::uint32_t kIdlePriorityClass = 0x40;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
inline constexpr std::uint32_t kRealtimePriorityClass = 0x100;

// "idle", "below normal", "normal", "above normal", "high" or "realtime"; empty for a value
// that is none of these.
std::string_view PriorityClassName(std::uint32_t priorityClass) noexcept;

// What is known of a running process; a fact left empty is unknown.
struct ProcessFacts {
    std::uint32_t id = 0;
    std::u16string_view executable; // the file name
    std::optional<std::uint32_t> session;
    std::optional<std::uint32_t> gdiObjects;
    std::optional<std::uint32_t> userObjects;
    std::optional<std::uint32_t> priorityClass;
    std::u16string_view path; // the full path of the executable
};

// Columns of a "processes" line.
inline constexpr std::size_t kProcessNameColumn = 8;
inline constexpr std::size_t kProcessSessionColumn = 34;
inline constexpr std::size_t kProcessGdiColumn = 46;
inline constexpr std::size_t kProcessUserColumn = 56;
inline constexpr std::size_t kProcessPriorityColumn = 67;
inline constexpr std::size_t kProcessPathColumn = 81;

// "1234    a.exe  session 1  gdi 12  user 3  normal  C:\folder\a.exe": the process ID in
// decimal, the executable's name, the session, the GDI and USER object counts, the priority
// class and the full path, each unknown one as "-".
void AppendProcessLine(TextWriter& line, const ProcessFacts& process) noexcept;

// "+ Display adapters": a device class.
void AppendDeviceClassLine(TextWriter& line, std::u16string_view className) noexcept;

// What the driver key of a device says; empty when it is not there.
struct DriverFacts {
    std::u16string_view provider;
    std::u16string_view version;
    std::u16string_view date;
};

// "  - Wine display driver (driver 1.2.3.4)": a device under its class. The driver note names
// the version, or without one the date, and only when the provider is not "Microsoft" (in any
// case) and there is a version or a date to name.
void AppendDeviceLine(TextWriter& line, std::u16string_view description,
                      const DriverFacts& driver) noexcept;

} // namespace core
