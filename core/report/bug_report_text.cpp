#include "core/report/bug_report_text.h"

#include "core/report/bug_report_format.h"

#include <algorithm>
#include <array>

namespace core {
namespace {

// The length of the UTF-8 sequence that starts with `lead`, 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 0;
}

// One character of UTF-8 text: its code point (U+FFFD for an invalid sequence, which then
// counts one byte) and its length in bytes.
struct Utf8Character {
    std::uint32_t point;
    std::size_t length;
};

Utf8Character DecodeUtf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = SequenceLength(lead);
    if (length == 1) {
        return {lead, 1};
    }
    if (length == 0 || at + length > text.size()) {
        return {0xfffd, 1};
    }
    std::uint32_t point = lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0) != 0x80) {
            return {0xfffd, 1};
        }
        point = (point << 6) | (next & 0x3fu);
    }
    const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return {0xfffd, 1};
    }
    return {point, length};
}

// What the outside-text rule turns into a blank: anything that could break a line, here or in
// whatever shows the report.
bool IsControl(std::uint32_t point) {
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x2028 || point == 0x2029;
}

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

void TextWriter::Append(std::string_view text) noexcept {
    const std::size_t room = buffer_.size() - size_;
    if (text.size() > room) {
        // Cut in front of a UTF-8 continuation byte rather than inside a character.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        text = text.substr(0, cut);
        truncated_ = true;
    }
    for (char c : text) {
        buffer_[size_++] = c;
    }
}

void TextWriter::AppendCodePoint(std::uint32_t unit) noexcept {
    char bytes[4];
    std::size_t length;
    if (unit < 0x80) {
        bytes[0] = static_cast<char>(unit);
        length = 1;
    } else if (unit < 0x800) {
        bytes[0] = static_cast<char>(0xc0 | (unit >> 6));
        bytes[1] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 2;
    } else if (unit < 0x10000) {
        bytes[0] = static_cast<char>(0xe0 | (unit >> 12));
        bytes[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xf0 | (unit >> 18));
        bytes[1] = static_cast<char>(0x80 | ((unit >> 12) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
        bytes[3] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 4;
    }
    Append(std::string_view(bytes, length));
}

namespace {

// Calls `each` with every code point of UTF-16 text, an unpaired surrogate as U+FFFD, until it
// returns false.
template <typename F> void ForEachUtf16CodePoint(std::u16string_view text, F&& each) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t unit = text[i];
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            unit = 0x10000 + ((unit - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
            ++i;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            unit = 0xfffd;
        }
        if (!each(unit)) {
            return;
        }
    }
}

} // namespace

void TextWriter::AppendUtf16(std::u16string_view text) noexcept {
    ForEachUtf16CodePoint(text, [&](std::uint32_t point) {
        AppendCodePoint(point);
        return !truncated_;
    });
}

void TextWriter::AppendOutsideUtf16(std::u16string_view text) noexcept {
    ForEachUtf16CodePoint(text, [&](std::uint32_t point) {
        AppendCodePoint(IsControl(point) ? ' ' : point);
        return !truncated_;
    });
}

void TextWriter::AppendOutsideText(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size() && !truncated_;) {
        const Utf8Character c = DecodeUtf8(text, i);
        if (c.point == 0xfffd || IsControl(c.point)) {
            AppendCodePoint(IsControl(c.point) ? ' ' : c.point);
        } else {
            Append(text.substr(i, c.length)); // valid: copied as it is
        }
        i += c.length;
    }
}

void TextWriter::AppendHex(std::uint32_t value, int digits) noexcept {
    constexpr char kDigits[] = "0123456789ABCDEF";
    char text[8];
    digits = digits < 1 ? 1 : (digits > 8 ? 8 : digits);
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = kDigits[value & 0xf];
        value >>= 4;
    }
    Append(std::string_view(text, static_cast<std::size_t>(digits)));
}

void TextWriter::AppendLowerHex(std::uint32_t value) noexcept {
    constexpr char kDigits[] = "0123456789abcdef";
    char text[8];
    int start = 8;
    do {
        text[--start] = kDigits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    Append(std::string_view(text + start, static_cast<std::size_t>(8 - start)));
}

void TextWriter::AppendDecimal(std::uint64_t value) noexcept {
    AppendDecimal(value, 1);
}

void TextWriter::AppendDecimal(std::uint64_t value, int width) noexcept {
    char text[20];
    int start = 20;
    do {
        text[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (20 - start < width && start > 0) {
        text[--start] = '0';
    }
    Append(std::string_view(text + start, static_cast<std::size_t>(20 - start)));
}

void TextWriter::AppendHeaderLine(HeaderLabel headerLabel, std::string_view value) noexcept {
    constexpr std::size_t kValueStart = kHeaderLabelWidth + 2;
    const std::string_view label = headerLabel.View();
    const std::size_t room = buffer_.size() - size_;
    if (room < kValueStart + kLineBreak.size()) {
        truncated_ = true;
        return;
    }
    const std::size_t valueRoom = std::min(kMaxHeaderValueSize, room - kValueStart - 2);
    TextWriter whole(buffer_.subspan(size_ + kValueStart, valueRoom));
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
            truncated_ = true;
            return;
        }
        // Written again, short of the marker's room, so that the cut falls where it ends.
        TextWriter kept(buffer_.subspan(size_ + kValueStart, valueRoom - markerRoom));
        kept.AppendOutsideText(value);
        TextWriter marker(buffer_.subspan(size_ + kValueStart + kept.Size(), markerRoom));
        marker.Append("... (");
        marker.AppendDecimal(total - CharacterCount(kept.View()));
        marker.Append(" more characters)");
        valueSize = kept.Size() + marker.Size();
    }
    char* line = buffer_.data() + size_;
    std::copy(label.begin(), label.end(), line);
    std::fill(line + label.size(), line + kHeaderLabelWidth, ' ');
    line[kHeaderLabelWidth] = ':';
    line[kHeaderLabelWidth + 1] = ' ';
    size_ += kValueStart + valueSize;
    Append(kLineBreak);
}

std::size_t CharacterCount(std::string_view utf8) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); i += DecodeUtf8(utf8, i).length) {
        ++count;
    }
    return count;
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
    // Long enough for any title the composer keeps (it keeps 128 bytes).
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

void AppendUtf8AsUtf16(std::string_view text, std::u16string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character c = DecodeUtf8(text, i);
        std::uint32_t point = c.point;
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += c.length;
    }
}

} // namespace core
