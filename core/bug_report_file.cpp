#include "core/bug_report_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

namespace core {
namespace {

// The values the repeated-failure rule compares; a missing line is nothing.
struct FailureIdentity {
    std::optional<std::string_view> callstackCrc;
    std::optional<std::string_view> executable;
    std::optional<std::string_view> exceptionClass;
    std::optional<std::string_view> version;
    std::optional<std::string_view> execDateTime;
};

std::optional<std::string_view> HeaderValue(std::string_view report, std::string_view label) {
    const std::optional<HeaderField> field = FindHeaderField(report, label);
    if (!field) {
        return std::nullopt;
    }
    return field->value;
}

FailureIdentity ReadIdentity(std::string_view report) {
    return {HeaderValue(report, kCallstackCrcLabel), HeaderValue(report, kExecutableLabel),
            HeaderValue(report, kExceptionClassLabel), HeaderValue(report, kVersionLabel),
            HeaderValue(report, kExecDateTimeLabel)};
}

// A line missing from both reports counts as equal.
bool SameLine(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Without a crash location on both sides there is nothing to call the same failure; a crc
// that was still pending when its report was saved names none.
bool IsRepeat(const FailureIdentity& earlier, const FailureIdentity& fresh) {
    return earlier.callstackCrc && fresh.callstackCrc &&
           IsCallstackCrcValue(*fresh.callstackCrc) &&
           *earlier.callstackCrc == *fresh.callstackCrc &&
           SameLine(earlier.executable, fresh.executable) &&
           SameLine(earlier.exceptionClass, fresh.exceptionClass) &&
           SameLine(earlier.version, fresh.version) &&
           (earlier.version || SameLine(earlier.execDateTime, fresh.execDateTime));
}

// The earlier report's count plus 1. A report without a count line, or with one that is not a
// decimal number, counts as 1; a count beyond the highest stays at the highest.
std::uint32_t NextCount(std::string_view earlier) {
    const std::optional<std::string_view> value = HeaderValue(earlier, kCountLabel);
    if (!value) {
        return 2;
    }
    std::string_view digits = *value;
    digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(' ')));
    digits = digits.substr(0, digits.find_last_not_of(' ') + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 2;
    }
    std::uint64_t count = 0;
    for (const char digit : digits) {
        count = std::min<std::uint64_t>(count * 10 + static_cast<std::uint64_t>(digit - '0'),
                                        kMaxBugReportCount);
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count + 1, kMaxBugReportCount));
}

std::string_view WithoutTrailingLineBreaks(std::string_view report) {
    while (report.size() >= kLineBreak.size() &&
           report.substr(report.size() - kLineBreak.size()) == kLineBreak) {
        report.remove_suffix(kLineBreak.size());
    }
    return report;
}

std::string_view AsText(std::span<const std::uint8_t> bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

// Removes bytes [from, to) of the first `size` bytes by moving the rest forward.
std::size_t RemoveRange(std::span<std::uint8_t> content, std::size_t size, std::size_t from,
                        std::size_t to) {
    std::memmove(content.data() + from, content.data() + to, size - to);
    return size - (to - from);
}

// Step 5: the last report of the same failure, searched from the end; removed with its blank
// line. Returns the new size and the new report's count (0 when nothing was removed).
std::pair<std::size_t, std::uint32_t> RemoveRepeat(std::span<std::uint8_t> content,
                                                   std::size_t size, std::string_view newReport) {
    const FailureIdentity fresh = ReadIdentity(newReport);
    if (!fresh.callstackCrc) {
        return {size, 0};
    }
    const std::string_view text = AsText(content, size);
    std::size_t next = size;
    while (const std::optional<std::size_t> start = PreviousReportStart(text, next)) {
        const std::optional<std::size_t> end = TerminatedReportEnd(text, *start, next);
        if (end) {
            const std::string_view earlier = text.substr(*start, *end - *start);
            if (IsRepeat(ReadIdentity(earlier), fresh)) {
                const std::uint32_t count = NextCount(earlier);
                return {RemoveRange(content, size, *start, *end), count};
            }
        }
        next = *start;
    }
    return {size, 0};
}

// Step 6: drops everything up to the first CR LF in front of a "date/time" from which less than
// the limit minus a quarter of it remains; searching starts at the second byte.
std::size_t DropOldest(std::span<std::uint8_t> content, std::size_t size, std::int64_t limit) {
    constexpr std::string_view kMarker = "\r\ndate/time";
    const std::int64_t keep = limit - limit / 4;
    if (keep <= 0) {
        return size;
    }
    // The remainder shrinks as the CR LF moves forward, so the first CR LF that qualifies is the
    // first marker past the point where less than `keep` bytes remain.
    const std::int64_t from = std::max<std::int64_t>(1, static_cast<std::int64_t>(size) - keep + 1);
    if (from > static_cast<std::int64_t>(size)) {
        return size;
    }
    const std::size_t marker = AsText(content, size).find(kMarker, static_cast<std::size_t>(from));
    if (marker == std::string_view::npos) {
        return size;
    }
    return RemoveRange(content, size, 0, marker + kLineBreak.size());
}

} // namespace

KeptContent ShrinkBugReportContent(std::span<std::uint8_t> content, std::string_view newReport,
                                   const BugReportFileSettings& settings) noexcept {
    if (!settings.appendBugReps) {
        return {0, 0};
    }
    KeptContent kept{content.size(), 0};
    if (settings.noDupExcepts && settings.dupExceptDef == 1) {
        std::tie(kept.size, kept.count) =
            RemoveRepeat(content, kept.size, WithoutTrailingLineBreaks(newReport));
    }
    // Measured against the size at opening, also when a repeat was removed just now.
    if (static_cast<std::int64_t>(content.size()) > settings.bugRepFileSize) {
        kept.size = DropOldest(content, kept.size, settings.bugRepFileSize);
    }
    return kept;
}

NewReportTail::NewReportTail(std::span<const std::uint8_t> keptEnd, std::string_view newReport,
                             std::uint32_t count) noexcept {
    const std::string_view report = WithoutTrailingLineBreaks(newReport);
    const std::string_view end = AsText(keptEnd, keptEnd.size());
    if (!end.empty() && (end.size() < kLineBreak.size() ||
                         end.substr(end.size() - kLineBreak.size()) != kLineBreak)) {
        separator_ = kLineBreak;
    }
    head_ = report;
    const std::optional<HeaderField> crcLine =
        count == 0 ? std::nullopt : FindHeaderField(report, kCallstackCrcLabel);
    if (!crcLine) {
        return;
    }
    head_ = report.substr(0, crcLine->lineEnd);
    rest_ = report.substr(crcLine->lineEnd);

    char digits[10];
    std::size_t digitCount = 0;
    for (std::uint32_t value = count; value != 0; value /= 10) {
        digits[digitCount++] = static_cast<char>('0' + value % 10);
    }
    std::reverse(digits, digits + digitCount);
    const std::string_view value(digits, digitCount);
    if (rest_.empty()) {
        // The "callstack crc" line is the report's last (its line breaks were left out): the
        // count line becomes the last one, so the line break goes in front of it instead.
        std::copy(kLineBreak.begin(), kLineBreak.end(), countLine_.begin());
        countLineSize_ = kLineBreak.size() +
                         FormatHeaderLine(kCountLabel, value,
                                          std::span<char>(countLine_).subspan(kLineBreak.size())) -
                         kLineBreak.size();
    } else {
        countLineSize_ = FormatHeaderLine(kCountLabel, value, countLine_);
    }
}

std::array<std::string_view, 5> NewReportTail::Pieces() const noexcept {
    return {separator_, head_, std::string_view(countLine_.data(), countLineSize_), rest_,
            kReportTerminator};
}

std::size_t NewReportTail::Size() const noexcept {
    std::size_t size = 0;
    for (const std::string_view piece : Pieces()) {
        size += piece.size();
    }
    return size;
}

std::size_t MergeCapacity(std::size_t contentSize, std::size_t newReportSize) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (contentSize > kMax - NewReportTail::kMaxExtraSize - newReportSize) {
        return kMax;
    }
    return contentSize + newReportSize + NewReportTail::kMaxExtraSize;
}

std::optional<std::size_t> MergeBugReport(std::span<std::uint8_t> buffer, std::size_t contentSize,
                                          std::string_view newReport,
                                          const BugReportFileSettings& settings) noexcept {
    if (contentSize > buffer.size() ||
        buffer.size() < MergeCapacity(contentSize, newReport.size())) {
        return std::nullopt;
    }
    const KeptContent kept = ShrinkBugReportContent(buffer.first(contentSize), newReport, settings);
    const std::size_t endSize = std::min<std::size_t>(kept.size, kLineBreak.size());
    const NewReportTail tail(buffer.subspan(kept.size - endSize, endSize), newReport, kept.count);
    std::size_t size = kept.size;
    for (const std::string_view piece : tail.Pieces()) {
        if (!piece.empty()) {
            std::memcpy(buffer.data() + size, piece.data(), piece.size());
            size += piece.size();
        }
    }
    return size;
}

} // namespace core
