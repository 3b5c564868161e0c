#include "core/report/bug_report_format.h"

#include "core/launch/path.h"
#include "core/text_writer.h"

#include <algorithm>

namespace core {
namespace {

// The bytes between a line's label column and its value.
constexpr std::string_view kLabelSeparator = ": ";

} // namespace

// A header line as FormatHeaderLine writes it: a label that does not start with a blank, at
// least one blank up to the colon's column, ": " and the value (or the colon alone when the
// value is empty and the line was cut after it). The blank in front of the colon tells a header
// line from a longer line that merely has a colon there, such as "main thread ($1a40):".
std::optional<HeaderField> ParseHeaderLine(std::string_view line, std::size_t lineEnd) noexcept {
    if (line.size() <= kHeaderLabelWidth || line[kHeaderLabelWidth] != ':' ||
        line[kHeaderLabelWidth - 1] != ' ' ||
        (line.size() > kHeaderLabelWidth + 1 && line[kHeaderLabelWidth + 1] != ' ')) {
        return std::nullopt;
    }
    std::string_view label = line.substr(0, kHeaderLabelWidth);
    label = label.substr(0, label.find_last_not_of(' ') + 1);
    if (label.empty() || label.front() == ' ') {
        return std::nullopt;
    }
    const std::size_t valueStart = std::min(line.size(), kHeaderLabelWidth + 2);
    return HeaderField{label, line.substr(valueStart), lineEnd};
}

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// Built by the compiler, so the crash path has nothing to initialise.
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// A location's bytes in the checksum: the module's file name as UTF-16LE with ASCII letters in
// lower case, a 16-bit zero that ends the name, and the offset as 4 little-endian bytes.
void AddLocation(Crc32& crc, const CodeLocation& location) {
    const std::u16string_view name = FileNameOf(location.module);
    for (char16_t unit : name) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(unit & 0xff),
                                       static_cast<std::uint8_t>(unit >> 8)};
        crc.Update(bytes);
    }
    const std::uint32_t offset = location.offset;
    const std::uint8_t tail[6] = {0,
                                  0,
                                  static_cast<std::uint8_t>(offset & 0xff),
                                  static_cast<std::uint8_t>((offset >> 8) & 0xff),
                                  static_cast<std::uint8_t>((offset >> 16) & 0xff),
                                  static_cast<std::uint8_t>(offset >> 24)};
    crc.Update(tail);
}

} // namespace

std::size_t HeaderLineSize(std::string_view label, std::string_view value) noexcept {
    return std::max(label.size(), kHeaderLabelWidth) + kLabelSeparator.size() + value.size() +
           kLineBreak.size();
}

std::size_t FormatHeaderLine(std::string_view label, std::string_view value,
                             std::span<char> out) noexcept {
    const std::size_t size = HeaderLineSize(label, value);
    if (label.empty() || label.size() > kMaxHeaderLabelSize || size > out.size()) {
        return 0;
    }
    char* to = std::copy(label.begin(), label.end(), out.data());
    to = std::fill_n(to, kHeaderLabelWidth - label.size(), ' ');
    to = std::copy(kLabelSeparator.begin(), kLabelSeparator.end(), to);
    // A line break inside a value would end the header, or even the report, early.
    to = std::transform(value.begin(), value.end(), to,
                        [](char c) { return c == '\r' || c == '\n' ? ' ' : c; });
    std::copy(kLineBreak.begin(), kLineBreak.end(), to);
    return size;
}

std::string HeaderLine(std::string_view label, std::string_view value) {
    std::string line(HeaderLineSize(label, value), '\0');
    line.resize(FormatHeaderLine(label, value, line));
    return line;
}

std::optional<HeaderField> FindHeaderField(std::string_view report,
                                           std::string_view label) noexcept {
    std::size_t lineStart = 0;
    while (lineStart < report.size()) {
        const std::size_t lineBreak = report.find(kLineBreak, lineStart);
        const std::size_t lineStop =
            lineBreak == std::string_view::npos ? report.size() : lineBreak;
        const std::size_t lineEnd =
            lineBreak == std::string_view::npos ? report.size() : lineBreak + kLineBreak.size();
        const std::optional<HeaderField> field =
            ParseHeaderLine(report.substr(lineStart, lineStop - lineStart), lineEnd);
        if (!field) {
            return std::nullopt;
        }
        if (field->label == label) {
            return field;
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

bool IsHeaderLine(std::string_view line) noexcept {
    return ParseHeaderLine(line, line.size()).has_value();
}

bool IsReportStart(std::string_view content, std::size_t offset) noexcept {
    if (offset > content.size() || content.size() - offset < kDateTimeLabel.size() ||
        content.compare(offset, kDateTimeLabel.size(), kDateTimeLabel) != 0) {
        return false;
    }
    return offset == 0 ||
           (offset >= kLineBreak.size() &&
            content.compare(offset - kLineBreak.size(), kLineBreak.size(), kLineBreak) == 0);
}

std::optional<std::size_t> PreviousReportStart(std::string_view content,
                                               std::size_t before) noexcept {
    before = std::min(before, content.size());
    if (before > kLineBreak.size()) {
        const std::size_t marker =
            content.rfind(kReportStartMarker, before - kLineBreak.size() - 1);
        if (marker != std::string_view::npos) {
            return marker + kLineBreak.size();
        }
    }
    if (before > 0 && IsReportStart(content, 0)) {
        return 0;
    }
    return std::nullopt;
}

std::optional<std::size_t> TerminatedReportEnd(std::string_view content, std::size_t start,
                                               std::size_t nextStart) noexcept {
    nextStart = std::min(nextStart, content.size());
    if (start >= nextStart) {
        return std::nullopt;
    }
    const std::size_t blank = content.substr(0, nextStart).find(kReportTerminator, start);
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    return blank + kReportTerminator.size();
}

void Crc32::Update(std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t byte : bytes) {
        state_ = kCrcTable[(state_ ^ byte) & 0xffu] ^ (state_ >> 8);
    }
}

bool IsCallstackCrcValue(std::string_view value) noexcept {
    constexpr std::string_view kHex = "0123456789abcdefABCDEF";
    if (value.size() != CallstackCrcText::kSize || value[0] != '$' || value.substr(9, 2) != "-$") {
        return false;
    }
    return value.substr(1, 8).find_first_not_of(kHex) == std::string_view::npos &&
           value.substr(11).find_first_not_of(kHex) == std::string_view::npos;
}

CallstackCrcText CallstackCrcValue(const CodeLocation& failure,
                                   std::span<const CodeLocation> frames) noexcept {
    Crc32 location;
    AddLocation(location, failure);
    Crc32 stack;
    for (const CodeLocation& frame : frames) {
        AddLocation(stack, frame);
    }
    CallstackCrcText text{};
    TextWriter out(text.chars);
    out.Append('$');
    out.AppendLowerHex(location.Value(), 8);
    out.Append("-$");
    out.AppendLowerHex(stack.Value(), 8);
    return text;
}

} // namespace core
