#include "core/report/bug_report_text.h"

#include "core/report/bug_report_format.h"

#include <algorithm>
#include <array>

namespace core {
namespace {

struct ExceptionName {
    std::uint32_t code;
    std::string_view className; // also the message's start, with its first letter capitalised
};

constexpr std::array<ExceptionName, 24> kExceptionNames = {{
    {0xC0000005u, "access violation"},
    {0xC0000006u, "in-page error"},
    {0xC0000008u, "invalid handle"},
    {0xC0000017u, "out of memory"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000025u, "noncontinuable exception"},
    {0xC0000026u, "invalid disposition"},
    {0xC000008Cu, "array bounds exceeded"},
    {0xC000008Du, "float denormal operand"},
    {0xC000008Eu, "float divide by zero"},
    {0xC000008Fu, "float inexact result"},
    {0xC0000090u, "float invalid operation"},
    {0xC0000091u, "float overflow"},
    {0xC0000092u, "float stack check"},
    {0xC0000093u, "float underflow"},
    {0xC0000094u, "integer divide by zero"},
    {0xC0000095u, "integer overflow"},
    {0xC0000096u, "privileged instruction"},
    {0xC00000FDu, "stack overflow"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "stack buffer overrun"},
    {0x80000002u, "datatype misalignment"},
    {0x80000003u, "breakpoint"},
    {0x80000004u, "single step"},
}};

constexpr std::string_view kUnnamedExceptionClass = "system exception";

const ExceptionName* FindExceptionName(std::uint32_t code) {
    for (const ExceptionName& name : kExceptionNames) {
        if (name.code == code) {
            return &name;
        }
    }
    return nullptr;
}

void AppendCapitalised(TextWriter& out, std::string_view text) {
    if (text.empty()) {
        return;
    }
    char first = text.front();
    if (first >= 'a' && first <= 'z') {
        first = static_cast<char>(first - 'a' + 'A');
    }
    out.Append(first);
    out.Append(text.substr(1));
}

} // namespace

void AppendHeaderLine(TextWriter& out, HeaderLabel headerLabel, std::string_view value) noexcept {
    constexpr std::size_t kValueStart = kHeaderLabelWidth + 2;
    const std::string_view label = headerLabel.View();
    const std::size_t room = out.Room();
    if (room < kValueStart + kLineBreak.size()) {
        out.MarkTruncated();
        return;
    }
    // The value is laid out in place after the label's room, which is filled in last.
    const std::span<char> line = out.Rest();
    const std::size_t valueRoom = std::min(kMaxHeaderValueSize, room - kValueStart - 2);
    TextWriter whole(line.subspan(kValueStart, valueRoom));
    whole.AppendOutsideText(value);
    std::size_t valueSize = whole.Size();
    if (whole.Truncated()) {
        // "... (", the count and " more characters)"; the count is at most the value's
        // length, so its digits bound the marker's size.
        const std::size_t total = CharacterCount(value);
        std::size_t markerRoom = 5 + 17;
        for (std::size_t n = total; n > 0; n /= 10) {
            ++markerRoom;
        }
        if (valueRoom < markerRoom) {
            out.MarkTruncated();
            return;
        }
        // Written again, short of the marker's room, so that the cut falls where it ends.
        TextWriter kept(line.subspan(kValueStart, valueRoom - markerRoom));
        kept.AppendOutsideText(value);
        TextWriter marker(line.subspan(kValueStart + kept.Size(), markerRoom));
        AppendCutMarker(marker, total - CharacterCount(kept.View()));
        valueSize = kept.Size() + marker.Size();
    }
    std::copy(label.begin(), label.end(), line.begin());
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(label.size()),
              line.begin() + static_cast<std::ptrdiff_t>(kHeaderLabelWidth), ' ');
    line[kHeaderLabelWidth] = ':';
    line[kHeaderLabelWidth + 1] = ' ';
    out.Advance(kValueStart + valueSize);
    out.Append(kLineBreak);
}

void AppendDateTime(TextWriter& out, const LocalTime& time) noexcept {
    AppendDateTimeToMinute(out, time);
    out.Append(':');
    out.AppendDecimal(time.second, 2);
    out.Append('.');
    out.AppendDecimal(time.milliseconds, 3);
}

void AppendDateTimeToMinute(TextWriter& out, const LocalTime& time) noexcept {
    out.AppendDecimal(time.year, 4);
    out.Append('-');
    out.AppendDecimal(time.month, 2);
    out.Append('-');
    out.AppendDecimal(time.day, 2);
    out.Append(' ');
    out.AppendDecimal(time.hour, 2);
    out.Append(':');
    out.AppendDecimal(time.minute, 2);
}

void AppendDuration(TextWriter& out, std::uint64_t milliseconds) noexcept {
    std::uint64_t seconds = milliseconds / 1000;
    const std::uint64_t days = seconds / 86400;
    seconds %= 86400;
    if (days > 0) {
        out.AppendDecimal(days);
        out.Append(days == 1 ? " day " : " days ");
    }
    out.AppendDecimal(seconds / 3600, 2);
    out.Append(':');
    out.AppendDecimal(seconds / 60 % 60, 2);
    out.Append(':');
    out.AppendDecimal(seconds % 60, 2);
}

void AppendMegabytes(TextWriter& out, std::uint64_t bytes) noexcept {
    out.AppendDecimal(bytes / (1024 * 1024));
    out.Append(" MB");
}

void AppendThreadTitle(TextWriter& out, std::string_view name, std::uint32_t threadId) noexcept {
    if (name.empty()) {
        out.Append("thread $");
        out.AppendLowerHex(threadId);
        return;
    }
    // Long enough for any title the composer keeps (it keeps 320 bytes).
    std::array<char, 512> title{};
    TextWriter t(title);
    t.AppendOutsideText(name);
    const std::size_t nameSize = t.Size();
    t.Append(" ($");
    t.AppendLowerHex(threadId);
    t.Append(')');
    if (!IsReportStart(t.View(), 0) && !IsHeaderLine(t.View())) {
        out.Append(t.View());
        return;
    }
    // Quoted, the name no longer starts the line; it could still look like a header line, but
    // only one whose label starts with a quote, which is no label a reader looks for.
    out.Append('"');
    out.Append(t.View().substr(0, nameSize));
    out.Append('"');
    out.Append(t.View().substr(nameSize));
}

void AppendFramesLeftOutLine(TextWriter& out, std::size_t framesLeftOut) noexcept {
    out.Append(">> ");
    if (framesLeftOut >= kMaxFramesCounted) {
        out.Append("at least ");
    }
    out.AppendDecimal(framesLeftOut);
    out.Append(framesLeftOut == 1 ? " more frame not shown" : " more frames not shown");
    out.Append(kLineBreak);
}

void AppendThreadsLeftOutLine(TextWriter& out, std::size_t threadsLeftOut) noexcept {
    out.Append(">> ");
    out.AppendDecimal(threadsLeftOut);
    out.Append(threadsLeftOut == 1 ? " more thread not listed" : " more threads not listed");
    out.Append(kLineBreak);
}

void AppendRegisterBlock(TextWriter& out, const CpuRegisters& r) noexcept {
    const struct {
        std::string_view name;
        std::uint32_t value;
    } registers[] = {{"eax", r.eax}, {"ebx", r.ebx}, {"ecx", r.ecx}, {"edx", r.edx}, {"esi", r.esi},
                     {"edi", r.edi}, {"eip", r.eip}, {"esp", r.esp}, {"ebp", r.ebp}};
    for (std::size_t i = 0; i < std::size(registers); ++i) {
        out.Append(i % 3 == 0 ? "" : "   ");
        out.Append(registers[i].name);
        out.Append(" = ");
        out.AppendHex(registers[i].value);
        if (i % 3 == 2) {
            out.Append(kLineBreak);
        }
    }
}

void AppendStackDump(TextWriter& out, std::uint32_t start,
                     std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t line = 0; line < kStackDumpLines; ++line) {
        const std::size_t first = line * kStackDumpBytesPerLine;
        if (first >= bytes.size()) {
            break;
        }
        const std::span<const std::uint8_t> row =
            bytes.subspan(first, std::min(kStackDumpBytesPerLine, bytes.size() - first));
        out.AppendHex(start + static_cast<std::uint32_t>(first));
        out.Append(' ');
        for (std::size_t i = 0; i < kStackDumpBytesPerLine; ++i) {
            out.Append(' ');
            if (i < row.size()) {
                out.AppendHex(row[i], 2);
            } else {
                out.Append("  ");
            }
        }
        out.Append("  ");
        for (std::uint8_t byte : row) {
            out.Append(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.');
        }
        out.Append(kLineBreak);
    }
}

namespace {

// Blanks up to `width` characters after a column that took `used`, and one at least.
void PadColumn(TextWriter& out, std::size_t used, std::size_t width) noexcept {
    do {
        out.Append(' ');
    } while (++used < width);
}

std::string_view BaseName(std::string_view path) noexcept {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void AppendCallStackEntry(TextWriter& out, const CallStackEntry& entry,
                          const CallStackLayout& layout) noexcept {
    out.AppendHex(entry.address);
    if (entry.module.empty()) {
        out.Append(" ? (no module)");
        out.Append(kLineBreak);
        return;
    }
    // The columns before the function, whose trailing blanks go when no function follows.
    std::array<char, 256> line{};
    TextWriter l(line);
    l.Append(' ');
    const std::size_t offsetStart = l.Size();
    l.Append('+');
    if (entry.hasFunctionOffset && layout.relativeAddresses) {
        int digits = 1;
        while (digits < 8 && (entry.functionOffset >> (4 * digits)) != 0) {
            ++digits;
        }
        l.AppendHex(entry.functionOffset, digits);
    } else {
        l.AppendHex(entry.moduleOffset);
    }
    PadColumn(l, l.Size() - offsetStart, 10);
    const std::size_t moduleStart = l.Size();
    l.AppendOutsideUtf16(entry.module);
    PadColumn(l, CharacterCount(l.View().substr(moduleStart)), layout.moduleColumn);
    const std::size_t unitStart = l.Size();
    l.AppendOutsideText(BaseName(entry.unit));
    PadColumn(l, CharacterCount(l.View().substr(unitStart)), 16);
    std::array<char, 24> number{};
    TextWriter n(number);
    if (entry.line != 0) {
        n.AppendDecimal(entry.line);
    }
    for (std::size_t i = n.Size(); i < 5; ++i) {
        l.Append(' ');
    }
    l.Append(n.View());
    l.Append(' ');
    n.Clear();
    if (entry.line != 0 && entry.hasLineDistance && layout.relativeLines) {
        n.Append(entry.lineDistance < 0 ? '-' : '+');
        n.AppendDecimal(static_cast<std::uint64_t>(entry.lineDistance < 0 ? -entry.lineDistance
                                                                          : entry.lineDistance));
    }
    l.Append(n.View());
    PadColumn(l, n.Size(), 6);
    std::string_view columns = l.View();
    while (entry.function.empty() && !columns.empty() && columns.back() == ' ') {
        columns.remove_suffix(1);
    }
    out.Append(columns);
    out.AppendOutsideText(entry.function);
    out.Append(kLineBreak);
}

std::size_t ModuleColumnWidth(std::size_t longestName) noexcept {
    return std::clamp(longestName + 1, kMinModuleColumn, kMaxModuleColumn);
}

std::string_view StructuredExceptionClass(std::uint32_t code) noexcept {
    const ExceptionName* name = FindExceptionName(code);
    return name != nullptr ? name->className : kUnnamedExceptionClass;
}

void AppendRunTimeFailureMessage(TextWriter& out, std::string_view message, std::uint32_t address,
                                 std::u16string_view module) noexcept {
    out.Append(message);
    out.Append(message.empty() ? "At address " : " (at address ");
    out.AppendHex(address);
    if (!module.empty()) {
        out.Append(" in module '");
        out.AppendUtf16(module);
        out.Append('\'');
    }
    out.Append(message.empty() ? "." : ")");
}

void AppendStructuredExceptionMessage(TextWriter& out,
                                      const StructuredException& exception) noexcept {
    const ExceptionName* name = FindExceptionName(exception.code);
    if (name != nullptr) {
        AppendCapitalised(out, name->className);
    } else {
        out.Append("Exception ");
        out.AppendHex(exception.code);
    }
    out.Append(" at address ");
    out.AppendHex(exception.address);
    if (!exception.module.empty()) {
        out.Append(" in module '");
        out.AppendOutsideUtf16(exception.module);
        out.Append('\'');
    }
    out.Append('.');
    if (exception.code == 0xC0000005u && exception.hasAccessDetails) {
        out.Append(exception.accessKind == 1   ? " Write of address "
                   : exception.accessKind == 8 ? " Execution of address "
                                               : " Read of address ");
        out.AppendHex(exception.accessAddress);
        out.Append('.');
    }
}

bool IsAdministratorsSid(std::span<const std::uint8_t> sid) noexcept {
    // Revision 1, two sub-authorities, the NT authority (5), then 32 (builtin) and 544, the
    // sub-authorities little-endian.
    constexpr std::uint8_t kAdministrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    return sid.size() == sizeof kAdministrators &&
           std::equal(sid.begin(), sid.end(), std::begin(kAdministrators));
}

bool HoldsAdministratorsGroup(std::span<const TokenGroup> groups) noexcept {
    return std::any_of(groups.begin(), groups.end(), [](const TokenGroup& group) {
        return IsAdministratorsSid(group.sid) &&
               (group.attributes & (kGroupEnabled | kGroupUseForDenyOnly)) != 0;
    });
}

} // namespace core
