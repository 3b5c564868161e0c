#include "core/report/plugin_section.h"

#include "core/launch/path.h"

#include "core/report/bug_report_format.h"

namespace core {
namespace {

constexpr std::string_view kUnknown = "-";

bool EqualsIgnoringCase(std::u16string_view text, std::string_view ascii) {
    if (text.size() != ascii.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        char a = ascii[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (c != static_cast<unsigned char>(a)) {
            return false;
        }
    }
    return true;
}

void AppendCount(TextWriter& line, std::string_view label, const std::optional<std::uint32_t>& n) {
    line.Append(label);
    line.Append(' ');
    if (n) {
        line.AppendDecimal(*n);
    } else {
        line.Append(kUnknown);
    }
}

} // namespace

TextWriter& SectionWriter::BeginLine() noexcept {
    // Lines after the first are preceded by their separator, so the section never ends in one.
    std::size_t start = size_;
    if (size_ > 0 && !full_) {
        start += kLineBreak.size();
    }
    if (full_ || start > out_.size()) {
        // Not even the separator fits: the line goes nowhere and EndLine drops it.
        full_ = true;
        line_ = TextWriter(out_.subspan(out_.size()));
        return line_;
    }
    lineStart_ = start;
    line_ = TextWriter(out_.subspan(start));
    return line_;
}

void SectionWriter::EndLine() noexcept {
    if (full_) {
        return;
    }
    if (line_.Truncated()) {
        full_ = true;
        return;
    }
    if (line_.Size() == 0) {
        return;
    }
    if (lineStart_ > size_) {
        out_[size_] = kLineBreak[0];
        out_[size_ + 1] = kLineBreak[1];
    }
    size_ = lineStart_ + line_.Size();
}

void AppendPadding(TextWriter& line, std::size_t column) noexcept {
    std::size_t length = CharacterCount(line.View());
    do {
        line.Append(' ');
        ++length;
    } while (length < column && !line.Truncated());
}

PathParts SplitPath(std::u16string_view path) noexcept {
    const std::u16string_view folder = FolderOf(path);
    // The folder without its last separator, as the section shows it.
    return {folder.substr(0, folder.empty() ? 0 : folder.size() - 1), FileNameOf(path)};
}

void AppendFileVersion(TextWriter& line, const FileVersion& version) noexcept {
    line.AppendDecimal(version.mostSignificant >> 16);
    line.Append('.');
    line.AppendDecimal(version.mostSignificant & 0xffff);
    line.Append('.');
    line.AppendDecimal(version.leastSignificant >> 16);
    line.Append('.');
    line.AppendDecimal(version.leastSignificant & 0xffff);
}

void AppendModuleLine(TextWriter& line, std::uint32_t base, std::u16string_view path,
                      const std::optional<FileVersion>& version) noexcept {
    const PathParts parts = SplitPath(path);
    line.AppendHex(base, 8);
    AppendPadding(line, kModuleNameColumn);
    if (parts.name.empty()) {
        line.Append(kUnknown);
    } else {
        line.AppendOutsideUtf16(parts.name);
    }
    AppendPadding(line, kModuleVersionColumn);
    if (version) {
        AppendFileVersion(line, *version);
    } else {
        line.Append(kUnknown);
    }
    AppendPadding(line, kModuleFolderColumn);
    if (parts.folder.empty()) {
        line.Append(kUnknown);
    } else {
        line.AppendOutsideUtf16(parts.folder);
    }
}

std::string_view PriorityClassName(std::uint32_t priorityClass) noexcept {
    switch (priorityClass) {
    case kIdlePriorityClass:
        return "idle";
    case kBelowNormalPriorityClass:
        return "below normal";
    case kNormalPriorityClass:
        return "normal";
    case kAboveNormalPriorityClass:
        return "above normal";
    case kHighPriorityClass:
        return "high";
    case kRealtimePriorityClass:
        return "realtime";
    default:
        return {};
    }
}

void AppendProcessLine(TextWriter& line, const ProcessFacts& process) noexcept {
    line.AppendDecimal(process.id);
    AppendPadding(line, kProcessNameColumn);
    if (process.executable.empty()) {
        line.Append(kUnknown);
    } else {
        line.AppendOutsideUtf16(process.executable);
    }
    AppendPadding(line, kProcessSessionColumn);
    AppendCount(line, "session", process.session);
    AppendPadding(line, kProcessGdiColumn);
    AppendCount(line, "gdi", process.gdiObjects);
    AppendPadding(line, kProcessUserColumn);
    AppendCount(line, "user", process.userObjects);
    AppendPadding(line, kProcessPriorityColumn);
    const std::string_view priority =
        process.priorityClass ? PriorityClassName(*process.priorityClass) : std::string_view();
    line.Append(priority.empty() ? kUnknown : priority);
    AppendPadding(line, kProcessPathColumn);
    if (process.path.empty()) {
        line.Append(kUnknown);
    } else {
        line.AppendOutsideUtf16(process.path);
    }
}

void AppendDeviceClassLine(TextWriter& line, std::u16string_view className) noexcept {
    line.Append("+ ");
    line.AppendOutsideUtf16(className);
}

void AppendDeviceLine(TextWriter& line, std::u16string_view description,
                      const DriverFacts& driver) noexcept {
    line.Append("  - ");
    line.AppendOutsideUtf16(description);
    const std::u16string_view named = driver.version.empty() ? driver.date : driver.version;
    if (named.empty() || EqualsIgnoringCase(driver.provider, "Microsoft")) {
        return;
    }
    line.Append(" (driver ");
    line.AppendOutsideUtf16(named);
    line.Append(')');
}

} // namespace core
