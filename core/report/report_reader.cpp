#include "core/report/report_reader.h"

#include "core/report/bug_report_format.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::string_view kStartMarker = "\r\ndate/time";

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::uint32_t> ParseHex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!IsHex(c)) {
            return std::nullopt;
        }
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::uint32_t> ParseDecimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::string_view SkipBlanks(std::string_view text) {
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(' ')));
    return text;
}

std::string_view TrimBlanks(std::string_view text) {
    text = SkipBlanks(text);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The next line of `text` from `at` (without its CR LF); `at` moves past it.
std::string_view NextLine(std::string_view text, std::size_t& at) {
    const std::size_t lineBreak = text.find(kLineBreak, at);
    const std::size_t stop = lineBreak == std::string_view::npos ? text.size() : lineBreak;
    const std::string_view line = text.substr(at, stop - at);
    at = lineBreak == std::string_view::npos ? text.size() : lineBreak + kLineBreak.size();
    return line;
}

// The count line's value as the save reads it: blanks around decimal digits, capped.
std::uint64_t CountValue(std::string_view value) {
    const std::string_view digits = TrimBlanks(value);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 1;
    }
    std::uint64_t count = 0;
    for (const char digit : digits) {
        count = std::min<std::uint64_t>(count * 10 + static_cast<std::uint64_t>(digit - '0'),
                                        kMaxBugReportCount);
    }
    return count == 0 ? 1 : count;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return lower(x) == lower(y);
           });
}

// The lines of the section titled `title` (a line "title:"), after the header.
template <typename Visit>
void ForEachSectionLine(std::string_view report, std::string_view title, Visit visit) {
    std::size_t at = 0;
    bool inside = false;
    while (at < report.size()) {
        const std::string_view line = NextLine(report, at);
        if (inside) {
            if (!line.empty() && line.back() == ':' && line.front() != ' ' &&
                !line.starts_with(">>")) {
                return;
            }
            visit(line);
        } else if (line.size() == title.size() + 1 && line.starts_with(title) &&
                   line.back() == ':') {
            inside = true;
        }
    }
}

// Whether `title` (without its colon) is one that AppendThreadTitle writes: "name ($id)" or
// "thread $id", the ID in hexadecimal.
bool IsThreadTitle(std::string_view title) {
    const auto hexAfter = [](std::string_view text, std::string_view prefix) {
        const std::size_t at = text.rfind(prefix);
        return at != std::string_view::npos && ParseHex(text.substr(at + prefix.size()))
                   ? at
                   : text.npos;
    };
    if (title.starts_with("thread $") && hexAfter(title, "thread $") == 0) {
        return true;
    }
    if (!title.ends_with(")")) {
        return false;
    }
    const std::size_t at = hexAfter(title.substr(0, title.size() - 1), " ($");
    return at != std::string_view::npos && at > 0;
}

// Reads a call stack's entry lines from `at` on; `at` ends just past them.
// `lines` counts the entry lines, read or not.
std::vector<ReportFrame> ReadEntries(std::string_view report, std::size_t& at,
                                     std::string_view executable, std::size_t* lines = nullptr) {
    std::vector<ReportFrame> frames;
    while (at < report.size()) {
        const std::size_t lineStart = at;
        const std::string_view line = NextLine(report, at);
        if (line.starts_with(">>")) {
            continue;
        }
        if (!line.starts_with("  ")) {
            at = lineStart;
            break;
        }
        if (lines != nullptr) {
            ++*lines;
        }
        if (auto frame = ParseCallStackEntry(line.substr(2), executable)) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

} // namespace

std::vector<ReportSpan> FindReports(std::string_view content) {
    std::vector<ReportSpan> reports;
    std::optional<std::size_t> start;
    if (IsReportStart(content, 0)) {
        start = 0;
    }
    std::size_t searchFrom = 0;
    while (true) {
        std::optional<std::size_t> next;
        for (std::size_t marker = content.find(kStartMarker, searchFrom);
             marker != std::string_view::npos; marker = content.find(kStartMarker, marker + 1)) {
            if (!start || marker + kLineBreak.size() > *start) {
                next = marker + kLineBreak.size();
                break;
            }
        }
        if (start) {
            const std::size_t limit = next.value_or(content.size());
            const std::optional<std::size_t> end = TerminatedReportEnd(content, *start, limit);
            reports.push_back({*start, end.value_or(limit), end.has_value()});
        }
        if (!next) {
            return reports;
        }
        start = next;
        searchFrom = *next;
    }
}

std::optional<ReportFrame> ParseCallStackEntry(std::string_view line, std::string_view executable) {
    ReportFrame frame;
    const std::optional<std::uint32_t> address = ParseHex(line.substr(0, 8));
    if (line.size() < 10 || !address || line[8] != ' ') {
        return std::nullopt;
    }
    frame.address = *address;
    std::string_view rest = line.substr(9);
    if (rest == "? (no module)") {
        return frame;
    }
    if (rest.empty() || rest.front() != '+') {
        return std::nullopt;
    }
    const std::size_t offsetEnd = std::min(rest.size(), rest.find(' '));
    const std::string_view digits = rest.substr(1, offsetEnd - 1);
    const std::optional<std::uint32_t> offset = ParseHex(digits);
    if (!offset) {
        return std::nullopt;
    }
    frame.offset = *offset;
    // The module's offset always has 8 digits; a function's has no leading zeros.
    frame.moduleOffset = digits.size() == 8;
    frame.inModule = true;
    rest = SkipBlanks(rest.substr(offsetEnd));
    if (rest.empty()) {
        return std::nullopt;
    }
    std::size_t moduleEnd = rest.find(' ');
    if (!executable.empty() && rest.size() > executable.size() &&
        EqualsIgnoringCase(rest.substr(0, executable.size()), executable) &&
        rest[executable.size()] == ' ') {
        moduleEnd = executable.size();
    }
    moduleEnd = std::min(moduleEnd, rest.size());
    frame.module = rest.substr(0, moduleEnd);
    rest = SkipBlanks(rest.substr(moduleEnd));
    if (rest.empty()) {
        return frame;
    }
    // The unit's column is followed by the line (right-aligned in 5) and its distance; without
    // a line, the unit is followed by at least the 12 blanks of those two columns.
    const std::size_t unitEnd = std::min(rest.size(), rest.find(' '));
    const std::string_view afterUnit = rest.substr(unitEnd);
    const std::string_view lineText = SkipBlanks(afterUnit);
    const std::size_t lineEnd = std::min(lineText.size(), lineText.find(' '));
    const std::optional<std::uint32_t> number = ParseDecimal(lineText.substr(0, lineEnd));
    if (number && *number != 0) {
        frame.unit = rest.substr(0, unitEnd);
        frame.line = *number;
        std::string_view tail = SkipBlanks(lineText.substr(lineEnd));
        if (!tail.empty() && (tail.front() == '+' || tail.front() == '-')) {
            const std::size_t distanceEnd = std::min(tail.size(), tail.find(' '));
            if (ParseDecimal(tail.substr(1, distanceEnd - 1))) {
                tail = SkipBlanks(tail.substr(distanceEnd));
            }
        }
        frame.function = tail;
        return frame;
    }
    if (unitEnd < rest.size() && afterUnit.size() - lineText.size() >= 13 && !lineText.empty()) {
        frame.unit = rest.substr(0, unitEnd);
        frame.function = lineText;
        return frame;
    }
    frame.function = rest;
    return frame;
}

ParsedReport ParseReport(std::string_view report) {
    ParsedReport parsed;
    std::size_t at = 0;
    bool seenCount = false;
    struct Wanted {
        std::string_view label;
        std::string_view* value;
        bool seen = false;
    } wanted[] = {{kDateTimeLabel, &parsed.dateTime},
                  {kExecutableLabel, &parsed.executable},
                  {kExecDateTimeLabel, &parsed.execDateTime},
                  {kVersionLabel, &parsed.version},
                  {kCallstackCrcLabel, &parsed.callstackCrc},
                  {kExceptionClassLabel, &parsed.exceptionClass},
                  {"exception message", &parsed.exceptionMessage}};
    while (at < report.size()) {
        const std::size_t lineStart = at;
        const std::string_view line = NextLine(report, at);
        if (!IsHeaderLine(line)) {
            at = lineStart;
            break;
        }
        // As FindHeaderField splits the line.
        std::string_view label = line.substr(0, kHeaderLabelWidth);
        label = label.substr(0, label.find_last_not_of(' ') + 1);
        const std::string_view value = line.substr(std::min(line.size(), kHeaderLabelWidth + 2));
        for (Wanted& w : wanted) {
            if (!w.seen && w.label == label) {
                *w.value = value;
                w.seen = true;
            }
        }
        if (!seenCount && label == kCountLabel) {
            parsed.count = CountValue(value);
            seenCount = true;
        }
    }
    // The failing thread's stack is the first section after the header.
    if (at < report.size()) {
        const std::string_view title = NextLine(report, at);
        if (!title.empty() && title.back() == ':' && title.front() != ' ') {
            parsed.failingThread = title.substr(0, title.size() - 1);
            parsed.framesSectionStart = at;
            parsed.frames = ReadEntries(report, at, parsed.executable);
            parsed.framesSectionEnd = at;
        }
    }
    return parsed;
}

std::vector<ReportStack> OtherThreadStacks(std::string_view report, const ParsedReport& parsed) {
    std::vector<ReportStack> stacks;
    if (parsed.failingThread.empty()) {
        return stacks;
    }
    // The threads' sections follow the failing thread's, before the others. A plug-in's title
    // may read like a thread's, so a section counts only when its lines read as entries.
    std::size_t at = parsed.framesSectionEnd;
    while (at < report.size()) {
        const std::string_view line = NextLine(report, at);
        if (line.size() < 2 || line.back() != ':' || line.front() == ' ' ||
            !IsThreadTitle(line.substr(0, line.size() - 1))) {
            break;
        }
        ReportStack stack;
        stack.title = line.substr(0, line.size() - 1);
        stack.start = at;
        std::size_t lines = 0;
        stack.frames = ReadEntries(report, at, parsed.executable, &lines);
        stack.end = at;
        if (stack.frames.size() == lines) {
            stacks.push_back(std::move(stack));
        }
    }
    return stacks;
}

std::optional<std::uint32_t> ModuleBase(std::string_view report, std::string_view module) {
    std::optional<std::uint32_t> base;
    ForEachSectionLine(report, "modules", [&](std::string_view line) {
        // "00400000  crash_probe.exe           -                 C:\folder"
        if (base || line.size() < 11 || line.substr(8, 2) != "  ") {
            return;
        }
        const std::string_view rest = line.substr(10);
        if (rest.size() > module.size() &&
            EqualsIgnoringCase(rest.substr(0, module.size()), module) &&
            rest[module.size()] == ' ') {
            base = ParseHex(line.substr(0, 8));
        }
    });
    return base;
}

std::vector<ReportCode> DisassembledCode(std::string_view report) {
    std::vector<ReportCode> code;
    ForEachSectionLine(report, "disassembling", [&](std::string_view line) {
        // " 00401d65  89 5c 24 08      mov ..." or ">00401d7e  ..." for the failing instruction.
        if (line.size() < 13 || (line[0] != ' ' && line[0] != '>') || line.substr(9, 2) != "  ") {
            return;
        }
        const std::optional<std::uint32_t> address = ParseHex(line.substr(1, 8));
        if (!address) {
            return;
        }
        std::string_view bytes = line.substr(11);
        const std::size_t end = bytes.find("  ");
        bytes = bytes.substr(0, end);
        code.push_back({*address, bytes});
    });
    return code;
}

} // namespace core
