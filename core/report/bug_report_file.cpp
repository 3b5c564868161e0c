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

std::string_view WithoutTrailingLineBreaks(std::string_view report) {
    while (report.size() >= kLineBreak.size() &&
           report.substr(report.size() - kLineBreak.size()) == kLineBreak) {
        report.remove_suffix(kLineBreak.size());
    }
    return report;
}

// The content read through its windows, holding one at a time: the one held serves every read
// inside it. Once a window cannot be read every read fails, and the plan with it.
class WindowReader {
public:
    explicit WindowReader(BugReportContentWindows& content) noexcept
        : content_(content), size_(content.Size()),
          windowSize_(std::max<std::size_t>(1, content.WindowSize())),
          stride_(std::clamp<std::size_t>(content.Stride(), 1, windowSize_)) {}

    std::size_t size() const { return size_; }
    bool failed() const { return failed_; }

    // The bytes from `offset` (below the size) to the end of a window that holds it; empty when
    // they cannot be read.
    std::span<const std::uint8_t> From(std::size_t offset) {
        if (!Holds(offset) && !Load(offset / stride_)) {
            return {};
        }
        return {data_ + (offset - start_), start_ + length_ - offset};
    }

    // The bytes from the start of a window that holds `end - 1` up to `end` (0 < end <= size);
    // empty when they cannot be read.
    std::span<const std::uint8_t> Upto(std::size_t end) {
        if (!Holds(end - 1) && !Load((end - 1) / stride_)) {
            return {};
        }
        return {data_, end - start_};
    }

private:
    bool Holds(std::size_t offset) const {
        return data_ != nullptr && offset >= start_ && offset - start_ < length_;
    }

    bool Load(std::size_t index) {
        if (failed_) {
            return false;
        }
        start_ = index * stride_;
        length_ = std::min(windowSize_, size_ - start_);
        data_ = content_.Window(index);
        failed_ = data_ == nullptr;
        return !failed_;
    }

    BugReportContentWindows& content_;
    std::size_t size_;
    std::size_t windowSize_;
    std::size_t stride_;
    std::size_t start_ = 0;
    std::size_t length_ = 0;
    const std::uint8_t* data_ = nullptr;
    bool failed_ = false;
};

std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The searches look for a marker's first byte a word at a time: the plan reads every byte of a
// large file, and the library's searches are slower where the save runs (the backward one
// compares the whole marker at every byte).
using Word = std::size_t;
constexpr Word kEveryByte = ~Word{0} / 0xff; // 0x01 in each byte

// Whether one of the word's bytes may be the pattern's (those of `pattern` are all one byte):
// never false when one is.
bool MayHold(const std::uint8_t* bytes, Word pattern) {
    Word word;
    std::memcpy(&word, bytes, sizeof(word));
    const Word x = word ^ pattern;
    return ((x - kEveryByte) & ~x & (kEveryByte << 7)) != 0;
}

bool StartsAt(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view marker) {
    return bytes[at] == static_cast<std::uint8_t>(marker.front()) &&
           std::memcmp(bytes.data() + at + 1, marker.data() + 1, marker.size() - 1) == 0;
}

// The first start of `marker` wholly inside `bytes`, or npos.
std::size_t FirstIn(std::span<const std::uint8_t> bytes, std::string_view marker) {
    if (bytes.size() < marker.size()) {
        return std::string_view::npos;
    }
    const std::size_t starts = bytes.size() - marker.size() + 1; // candidates [0, starts)
    const Word pattern = kEveryByte * static_cast<std::uint8_t>(marker.front());
    for (std::size_t at = 0; at < starts;) {
        if (starts - at >= sizeof(Word) && !MayHold(bytes.data() + at, pattern)) {
            at += sizeof(Word);
            continue;
        }
        if (StartsAt(bytes, at, marker)) {
            return at;
        }
        ++at;
    }
    return std::string_view::npos;
}

// The last start of `marker` wholly inside `bytes`, or npos.
std::size_t LastIn(std::span<const std::uint8_t> bytes, std::string_view marker) {
    if (bytes.size() < marker.size()) {
        return std::string_view::npos;
    }
    const Word pattern = kEveryByte * static_cast<std::uint8_t>(marker.front());
    for (std::size_t at = bytes.size() - marker.size() + 1; at > 0;) { // candidates [0, at)
        if (at >= sizeof(Word) && !MayHold(bytes.data() + at - sizeof(Word), pattern)) {
            at -= sizeof(Word);
            continue;
        }
        if (StartsAt(bytes, --at, marker)) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The markers searched for across windows, as long as the longest: a match that spans windows
// is found in a copy of the last bytes of one and the first of the next.
constexpr std::size_t kMaxMarker = 11;
static_assert(kReportStartMarker.size() <= kMaxMarker && kReportTerminator.size() <= kMaxMarker);

// Where `marker` first lies at or after `from` in the concatenation of `pieces` (ranges of the
// content, in order), wholly inside it; an offset into the concatenation.
std::optional<std::size_t> FindForward(WindowReader& reader, std::string_view marker,
                                       std::span<const BugReportMergePlan::Range> pieces,
                                       std::size_t from) {
    const std::size_t keep = marker.size() - 1;
    // The bytes in front of the current chunk (up to `keep` of them, none before `from`), at
    // `carryAt` in the concatenation, then the chunk's first bytes.
    std::array<char, 2 * kMaxMarker> buffer;
    std::size_t carry = 0;
    std::size_t carryAt = from;
    std::size_t pieceAt = 0;
    for (const BugReportMergePlan::Range& piece : pieces) {
        if (from >= pieceAt + piece.size()) {
            pieceAt += piece.size();
            continue;
        }
        for (std::size_t offset = piece.from + (std::max(from, pieceAt) - pieceAt);
             offset < piece.to;) {
            std::span<const std::uint8_t> chunk = reader.From(offset);
            if (chunk.empty()) {
                return std::nullopt;
            }
            chunk = chunk.first(std::min(chunk.size(), piece.to - offset));
            const std::size_t chunkAt = pieceAt + (offset - piece.from);
            const std::size_t head = std::min(keep, chunk.size());
            std::copy_n(chunk.begin(), head, buffer.begin() + static_cast<std::ptrdiff_t>(carry));
            if (carry > 0) {
                const std::size_t across =
                    std::string_view(buffer.data(), carry + head).find(marker);
                if (across < carry) {
                    return carryAt + across;
                }
            }
            const std::size_t inside = FirstIn(chunk, marker);
            if (inside != std::string_view::npos) {
                return chunkAt + inside;
            }
            if (chunk.size() >= keep) {
                std::copy_n(chunk.end() - static_cast<std::ptrdiff_t>(keep), keep, buffer.begin());
                carry = keep;
            } else {
                // The chunk is in the buffer whole, behind the carry: keep the last bytes of both.
                const std::size_t all = carry + chunk.size();
                carry = std::min(keep, all);
                std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(all - carry), carry,
                            buffer.begin());
            }
            carryAt = chunkAt + chunk.size() - carry;
            offset += chunk.size();
        }
        pieceAt += piece.size();
    }
    return std::nullopt;
}

// The last start of `marker` in the content at or before `last`, wholly inside the content.
std::optional<std::size_t> FindBackward(WindowReader& reader, std::string_view marker,
                                        std::size_t last) {
    if (reader.size() < marker.size()) {
        return std::nullopt;
    }
    const std::size_t keep = marker.size() - 1;
    // The current chunk's last bytes, then the first ones (up to `keep`) of what follows it.
    std::array<char, 2 * kMaxMarker> buffer;
    std::size_t carry = 0;
    for (std::size_t end = std::min(last, reader.size() - marker.size()) + marker.size();
         end > 0;) {
        const std::span<const std::uint8_t> chunk = reader.Upto(end);
        if (chunk.empty()) {
            return std::nullopt;
        }
        const std::size_t tail = std::min(keep, chunk.size());
        std::copy_backward(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(carry),
                           buffer.begin() + static_cast<std::ptrdiff_t>(tail + carry));
        std::copy_n(chunk.end() - static_cast<std::ptrdiff_t>(tail), tail, buffer.begin());
        if (carry > 0 && tail > 0) {
            const std::size_t across =
                std::string_view(buffer.data(), tail + carry).rfind(marker, tail - 1);
            if (across != std::string_view::npos) {
                return end - tail + across;
            }
        }
        const std::size_t inside = LastIn(chunk, marker);
        if (inside != std::string_view::npos) {
            return end - chunk.size() + inside;
        }
        if (chunk.size() >= keep) {
            std::copy_n(chunk.begin(), keep, buffer.begin());
            carry = keep;
        } else {
            // The buffer holds the whole chunk and then the carry: keep their first bytes.
            carry = std::min(keep, tail + carry);
        }
        end -= chunk.size();
    }
    return std::nullopt;
}

// Copies the content's bytes [offset, offset + out.size()) to `out`.
bool CopyOut(WindowReader& reader, std::size_t offset, std::span<char> out) {
    for (std::size_t done = 0; done < out.size();) {
        const std::span<const std::uint8_t> chunk = reader.From(offset + done);
        if (chunk.empty()) {
            return false;
        }
        const std::size_t n = std::min(chunk.size(), out.size() - done);
        std::copy_n(chunk.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    return true;
}

// Whether the content's bytes [range.from, range.to) are `text`.
bool RangeIs(WindowReader& reader, BugReportMergePlan::Range range, std::string_view text) {
    if (range.size() != text.size()) {
        return false;
    }
    for (std::size_t done = 0; done < text.size();) {
        const std::span<const std::uint8_t> chunk = reader.From(range.from + done);
        if (chunk.empty()) {
            return false;
        }
        const std::size_t n = std::min(chunk.size(), text.size() - done);
        if (AsText(chunk.first(n)) != text.substr(done, n)) {
            return false;
        }
        done += n;
    }
    return true;
}

// PreviousReportStart over the windows.
std::optional<std::size_t> PreviousStart(WindowReader& reader, std::size_t before) {
    before = std::min(before, reader.size());
    if (before > kLineBreak.size()) {
        const std::optional<std::size_t> marker =
            FindBackward(reader, kReportStartMarker, before - kLineBreak.size() - 1);
        if (marker) {
            return *marker + kLineBreak.size();
        }
    }
    if (before > 0 && reader.size() >= kDateTimeLabel.size() &&
        RangeIs(reader, {0, kDateTimeLabel.size()}, kDateTimeLabel)) {
        return 0;
    }
    return std::nullopt;
}

// TerminatedReportEnd over the windows.
std::optional<std::size_t> TerminatedEnd(WindowReader& reader, std::size_t start,
                                         std::size_t nextStart) {
    nextStart = std::min(nextStart, reader.size());
    if (start >= nextStart) {
        return std::nullopt;
    }
    const BugReportMergePlan::Range report{start, nextStart};
    const std::optional<std::size_t> blank =
        FindForward(reader, kReportTerminator, {&report, 1}, 0);
    if (!blank) {
        return std::nullopt;
    }
    return start + *blank + kReportTerminator.size();
}

// Where an earlier report's values lie in the content, the lines the repeated-failure rule
// reads and its count line; a missing line is nothing.
struct EarlierIdentity {
    std::optional<BugReportMergePlan::Range> callstackCrc;
    std::optional<BugReportMergePlan::Range> executable;
    std::optional<BugReportMergePlan::Range> exceptionClass;
    std::optional<BugReportMergePlan::Range> version;
    std::optional<BugReportMergePlan::Range> execDateTime;
    std::optional<BugReportMergePlan::Range> count;
};

// The header of the report at [start, end), read as FindHeaderField reads it: the first line of
// each label counts. Whether a line is a header line, and where its value starts, shows in its
// first 22 bytes (the label, the colon, the blank, and whether the line ends right after them),
// so only those are copied out; a value, however long, is compared where it lies.
EarlierIdentity ReadEarlier(WindowReader& reader, std::size_t start, std::size_t end) {
    constexpr std::size_t kValueColumn = kHeaderLabelWidth + 2;
    EarlierIdentity identity;
    for (std::size_t lineStart = start; lineStart < end;) {
        std::array<char, kValueColumn + 1> head;
        const std::size_t headSize = std::min(head.size(), end - lineStart);
        if (!CopyOut(reader, lineStart, {head.data(), headSize})) {
            return {};
        }
        const std::string_view headText(head.data(), headSize);
        // The line's size where its head shows it: a line break in the head, or the end.
        std::optional<std::size_t> size;
        const std::size_t lineBreak = headText.find(kLineBreak);
        if (lineBreak != std::string_view::npos) {
            size = lineBreak;
        } else if (headSize < head.size()) {
            size = headSize;
        }
        const std::size_t atLeast = size.value_or(kValueColumn);
        const std::optional<HeaderField> field = ParseHeaderLine(headText.substr(0, atLeast), 0);
        if (!field) {
            break;
        }
        std::size_t lineStop = 0;
        std::size_t lineEnd = 0;
        if (size) {
            lineStop = lineStart + *size;
            lineEnd = lineBreak != std::string_view::npos ? lineStop + kLineBreak.size() : end;
        } else {
            const BugReportMergePlan::Range rest{lineStart + kValueColumn, end};
            const std::optional<std::size_t> at = FindForward(reader, kLineBreak, {&rest, 1}, 0);
            if (reader.failed()) {
                return {};
            }
            lineStop = at ? rest.from + *at : end;
            lineEnd = at ? lineStop + kLineBreak.size() : end;
        }
        const BugReportMergePlan::Range value{lineStart + std::min(atLeast, kValueColumn),
                                              lineStop};
        for (auto [known, slot] : {std::pair{kCallstackCrcLabel, &identity.callstackCrc},
                                   std::pair{kExecutableLabel, &identity.executable},
                                   std::pair{kExceptionClassLabel, &identity.exceptionClass},
                                   std::pair{kVersionLabel, &identity.version},
                                   std::pair{kExecDateTimeLabel, &identity.execDateTime},
                                   std::pair{kCountLabel, &identity.count}}) {
            if (field->label == known && !*slot) {
                *slot = value;
            }
        }
        lineStart = lineEnd;
    }
    return identity;
}

// A line missing from both reports counts as equal.
bool SameLine(WindowReader& reader, const std::optional<BugReportMergePlan::Range>& earlier,
              const std::optional<std::string_view>& fresh) {
    return earlier.has_value() == fresh.has_value() &&
           (!earlier || RangeIs(reader, *earlier, *fresh));
}

// Without a crash location on both sides there is nothing to call the same failure; a crc
// that was still pending when its report was saved names none.
bool IsRepeat(WindowReader& reader, const EarlierIdentity& earlier, const FailureIdentity& fresh) {
    return earlier.callstackCrc && fresh.callstackCrc && IsCallstackCrcValue(*fresh.callstackCrc) &&
           RangeIs(reader, *earlier.callstackCrc, *fresh.callstackCrc) &&
           SameLine(reader, earlier.executable, fresh.executable) &&
           SameLine(reader, earlier.exceptionClass, fresh.exceptionClass) &&
           SameLine(reader, earlier.version, fresh.version) &&
           (earlier.version || SameLine(reader, earlier.execDateTime, fresh.execDateTime));
}

// The earlier report's count plus 1, from its count value. A report without a count line, or
// with one that is not a decimal number (blanks around it aside), counts as 1; a count beyond
// the highest stays at the highest. Read a byte at a time, since a value can be of any length.
std::uint32_t NextCount(WindowReader& reader,
                        const std::optional<BugReportMergePlan::Range>& value) {
    if (!value) {
        return 2;
    }
    std::uint64_t count = 0;
    bool digits = false;
    bool after = false; // blanks after the digits
    for (std::size_t at = value->from; at < value->to;) {
        const std::span<const std::uint8_t> chunk = reader.From(at);
        if (chunk.empty()) {
            return 2;
        }
        for (const std::uint8_t byte : chunk.first(std::min(chunk.size(), value->to - at))) {
            if (byte == ' ') {
                after = digits;
            } else if (after || byte < '0' || byte > '9') {
                return 2;
            } else {
                digits = true;
                count = std::min<std::uint64_t>(count * 10 + (byte - '0'), kMaxBugReportCount);
            }
        }
        at += chunk.size();
    }
    if (!digits) {
        return 2;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count + 1, kMaxBugReportCount));
}

// Step 5: the last report of the same failure, searched from the end, with its blank line, and
// the new report's count; nothing when there is none.
std::optional<std::pair<BugReportMergePlan::Range, std::uint32_t>>
FindRepeat(WindowReader& reader, std::string_view newReport) {
    const FailureIdentity fresh = ReadIdentity(newReport);
    // Without a crc of its own the new report repeats no report, so none is read.
    if (!fresh.callstackCrc || !IsCallstackCrcValue(*fresh.callstackCrc)) {
        return std::nullopt;
    }
    std::size_t next = reader.size();
    while (const std::optional<std::size_t> start = PreviousStart(reader, next)) {
        const std::optional<std::size_t> end = TerminatedEnd(reader, *start, next);
        if (end) {
            const EarlierIdentity earlier = ReadEarlier(reader, *start, *end);
            if (IsRepeat(reader, earlier, fresh)) {
                return std::pair{BugReportMergePlan::Range{*start, *end},
                                 NextCount(reader, earlier.count)};
            }
        }
        next = *start;
    }
    return std::nullopt;
}

// Step 6 over the content without its repeat, bytes [gap.from, gap.to): where the kept content
// starts, after the first CR LF in front of a "date/time" from which less than the limit minus a
// quarter of it remains; searching starts at the second byte. An offset into the content without
// the gap; 0 when nothing is dropped.
std::size_t OldestKept(WindowReader& reader, BugReportMergePlan::Range gap, std::int64_t limit) {
    const std::int64_t keep = limit - limit / 4;
    if (keep <= 0) {
        return 0;
    }
    const std::int64_t size = static_cast<std::int64_t>(reader.size() - gap.size());
    // The remainder shrinks as the CR LF moves forward, so the first CR LF that qualifies is the
    // first marker past the point where less than `keep` bytes remain.
    const std::int64_t from = std::max<std::int64_t>(1, size - keep + 1);
    if (from > size) {
        return 0;
    }
    const BugReportMergePlan::Range rest[] = {{0, gap.from}, {gap.to, reader.size()}};
    const std::optional<std::size_t> marker =
        FindForward(reader, kReportStartMarker, rest, static_cast<std::size_t>(from));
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
    // A window in memory is always read.
    SpanContentWindows whole(content);
    return *PlanBugReportMerge(whole, newReport, settings);
}

SpanContentWindows::SpanContentWindows(std::span<const std::uint8_t> content,
                                       std::size_t windowSize, std::size_t stride) noexcept
    : content_(content),
      windowSize_(windowSize != 0 ? windowSize : std::max<std::size_t>(1, content.size())),
      stride_(stride != 0 ? std::min(stride, windowSize_) : windowSize_) {}

const std::uint8_t* SpanContentWindows::Window(std::size_t index) noexcept {
    return content_.data() + index * stride_;
}

std::optional<BugReportMergePlan>
PlanBugReportMerge(BugReportContentWindows& content, std::string_view newReport,
                   const BugReportFileSettings& settings) noexcept {
    WindowReader reader(content);
    const std::size_t size = reader.size();
    if (!settings.appendBugReps) {
        return BugReportMergePlan{{{{0, 0}, {0, 0}}}, 0};
    }
    BugReportMergePlan::Range gap{size, size};
    std::uint32_t count = 0;
    if (settings.noDupExcepts && settings.dupExceptDef == 1) {
        if (const auto repeat = FindRepeat(reader, WithoutTrailingLineBreaks(newReport))) {
            std::tie(gap, count) = *repeat;
        }
    }
    std::size_t first = 0;
    // Measured against the size at opening, also when a repeat is left out.
    if (static_cast<std::int64_t>(size) > settings.bugRepFileSize) {
        first = OldestKept(reader, gap, settings.bugRepFileSize);
    }
    if (reader.failed()) {
        return std::nullopt;
    }
    if (first >= gap.from) {
        return BugReportMergePlan{{{{first + gap.size(), size}, {size, size}}}, count};
    }
    return BugReportMergePlan{{{{first, gap.from}, {gap.to, size}}}, count};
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
    const std::string_view end = AsText(keptEnd);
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
