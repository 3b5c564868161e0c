#include "core/report/bug_report_file.h"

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
    return earlier.callstackCrc && fresh.callstackCrc && IsCallstackCrcValue(*fresh.callstackCrc) &&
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

// Step 5: the last report of the same failure, searched from the end, with its blank line, and
// the new report's count; nothing when there is none.
std::optional<std::pair<BugReportMergePlan::Range, std::uint32_t>>
FindRepeat(std::string_view text, std::string_view newReport) {
    const FailureIdentity fresh = ReadIdentity(newReport);
    if (!fresh.callstackCrc) {
        return std::nullopt;
    }
    std::size_t next = text.size();
    while (const std::optional<std::size_t> start = PreviousReportStart(text, next)) {
        const std::optional<std::size_t> end = TerminatedReportEnd(text, *start, next);
        if (end) {
            const std::string_view earlier = text.substr(*start, *end - *start);
            if (IsRepeat(ReadIdentity(earlier), fresh)) {
                return std::pair{BugReportMergePlan::Range{*start, *end}, NextCount(earlier)};
            }
        }
        next = *start;
    }
    return std::nullopt;
}

// The content with bytes [gap.from, gap.to) left out, read where it lies.
class ContentWithGap {
public:
    ContentWithGap(std::string_view text, BugReportMergePlan::Range gap) : text_(text), gap_(gap) {}

    std::size_t size() const { return text_.size() - gap_.size(); }
    // Where the byte at `offset` of the shortened content lies in the content.
    std::size_t Source(std::size_t offset) const {
        return offset < gap_.from ? offset : offset + gap_.size();
    }
    // The first `marker` at or after `from` in the shortened content.
    std::optional<std::size_t> Find(std::string_view marker, std::size_t from) const {
        // Wholly before the gap, across it, then wholly after it: in that order they come.
        const std::size_t before = text_.substr(0, gap_.from).find(marker, from);
        if (before != std::string_view::npos) {
            return before;
        }
        const std::size_t across = gap_.from >= marker.size() ? gap_.from - marker.size() + 1 : 0;
        for (std::size_t at = std::max(from, across); at < gap_.from; ++at) {
            if (at + marker.size() <= size() && Matches(marker, at)) {
                return at;
            }
        }
        const std::size_t after = text_.find(marker, Source(std::max(from, gap_.from)));
        if (after == std::string_view::npos) {
            return std::nullopt;
        }
        return after - gap_.size();
    }

private:
    bool Matches(std::string_view marker, std::size_t at) const {
        for (std::size_t i = 0; i < marker.size(); ++i) {
            if (text_[Source(at + i)] != marker[i]) {
                return false;
            }
        }
        return true;
    }

    std::string_view text_;
    BugReportMergePlan::Range gap_;
};

// Step 6 over the content without its repeat: where the kept content starts, after the first
// CR LF in front of a "date/time" from which less than the limit minus a quarter of it remains;
// searching starts at the second byte. 0 when nothing is dropped.
std::size_t OldestKept(const ContentWithGap& content, std::int64_t limit) {
    constexpr std::string_view kMarker = "\r\ndate/time";
    const std::int64_t keep = limit - limit / 4;
    if (keep <= 0) {
        return 0;
    }
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    // The remainder shrinks as the CR LF moves forward, so the first CR LF that qualifies is the
    // first marker past the point where less than `keep` bytes remain.
    const std::int64_t from = std::max<std::int64_t>(1, size - keep + 1);
    if (from > size) {
        return 0;
    }
    const std::optional<std::size_t> marker = content.Find(kMarker, static_cast<std::size_t>(from));
    return marker ? *marker + kLineBreak.size() : 0;
}

} // namespace

std::size_t BugReportMergePlan::InPlace() const noexcept {
    if (kept[0].from != 0) {
        return 0;
    }
    return kept[1].from == kept[0].to ? KeptSize() : kept[0].to;
}

BugReportMergePlan PlanBugReportMerge(std::span<const std::uint8_t> content,
                                      std::string_view newReport,
                                      const BugReportFileSettings& settings) noexcept {
    const std::size_t size = content.size();
    if (!settings.appendBugReps) {
        return {{{{0, 0}, {0, 0}}}, 0};
    }
    const std::string_view text = AsText(content, size);
    BugReportMergePlan::Range gap{size, size};
    std::uint32_t count = 0;
    if (settings.noDupExcepts && settings.dupExceptDef == 1) {
        if (const auto repeat = FindRepeat(text, WithoutTrailingLineBreaks(newReport))) {
            std::tie(gap, count) = *repeat;
        }
    }
    const ContentWithGap rest(text, gap);
    std::size_t first = 0;
    // Measured against the size at opening, also when a repeat is left out.
    if (static_cast<std::int64_t>(size) > settings.bugRepFileSize) {
        first = OldestKept(rest, settings.bugRepFileSize);
    }
    if (first >= gap.from) {
        return {{{{rest.Source(first), size}, {size, size}}}, count};
    }
    return {{{{first, gap.from}, {gap.to, size}}}, count};
}

KeptContent ApplyBugReportMergePlan(std::span<std::uint8_t> content,
                                    const BugReportMergePlan& plan) noexcept {
    // The second range starts at or after the first one's end, so moving the first one does not
    // touch it.
    std::size_t size = 0;
    for (const BugReportMergePlan::Range& range : plan.kept) {
        if (range.from != size && range.size() > 0) {
            std::memmove(content.data() + size, content.data() + range.from, range.size());
        }
        size += range.size();
    }
    return {size, plan.count};
}

KeptContent ShrinkBugReportContent(std::span<std::uint8_t> content, std::string_view newReport,
                                   const BugReportFileSettings& settings) noexcept {
    return ApplyBugReportMergePlan(content, PlanBugReportMerge(content, newReport, settings));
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
