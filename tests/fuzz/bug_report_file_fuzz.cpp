// The bug report file's merge and trim over arbitrary content. Input: one byte of settings,
// then the new report up to the first "@@@@\n", then the existing content; without the marker
// everything after the first byte is content and the report is a fixed one.
//
// Besides what the sanitizers catch, every run checks what the rules promise whatever the
// content: the kept content is the old content with at most its head (up to a CR LF in front
// of "date/time") and one other piece taken out; the bytes after it are the new report, whole,
// with at most a count line inside it and one blank line after it; and the one-buffer merge
// gives exactly what the two steps give that the save uses on a file.
#include "core/bug_report_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMarker = "@@@@\n";
constexpr std::string_view kDefaultReport = "date/time          : 2024-05-07\r\n"
                                            "callstack crc      : $1-$2\r\n"
                                            "exception class    : EAccessViolation\r\n"
                                            "main thread ($1a4):";

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whether `kept` is `old` from a head cut on with at most one piece taken out: for each place
// a head may end, the longest common start, then the rest of `kept` must be an end of `old`
// that lies beyond it.
bool IsOldWithPiecesTakenOut(std::string_view old, std::string_view kept) {
    for (std::size_t head = 0; head <= old.size(); ++head) {
        if (head != 0 && !(head >= 3 && old.substr(head - 2, 2) == "\r\n" &&
                           old.substr(head, 9) == "date/time")) {
            continue;
        }
        const std::string_view from = old.substr(head);
        std::size_t common = 0;
        while (common < from.size() && common < kept.size() && from[common] == kept[common]) {
            ++common;
        }
        const std::size_t rest = kept.size() - common;
        if (rest <= from.size() - common && from.substr(from.size() - rest) == kept.substr(common)) {
            return true;
        }
    }
    return false;
}

std::string_view WithoutTrailingLineBreaks(std::string_view text) {
    while (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
        text.remove_suffix(2);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::int32_t kLimits[] = {100000, 300, 120, 0};
    core::BugReportFileSettings settings;
    settings.noDupExcepts = (data[0] & 1) == 0;
    settings.appendBugReps = (data[0] & 2) == 0;
    settings.bugRepFileSize = kLimits[(data[0] >> 2) & 3];

    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t marker = input.find(kMarker);
    const std::string_view report =
        marker == std::string_view::npos ? kDefaultReport : input.substr(0, marker);
    const std::string_view old =
        marker == std::string_view::npos ? input : input.substr(marker + kMarker.size());

    // Step 1 in a buffer of exactly the old size, so the sanitizer sees any access past it.
    std::vector<std::uint8_t> content(old.begin(), old.end());
    const core::KeptContent kept = core::ShrinkBugReportContent(content, report, settings);
    Check(kept.size <= old.size());
    const std::string_view keptText(reinterpret_cast<const char*>(content.data()), kept.size);
    Check(IsOldWithPiecesTakenOut(old, keptText));
    if (!settings.appendBugReps) {
        Check(kept.size == 0 && kept.count == 0);
    } else if (!settings.noDupExcepts &&
               static_cast<std::int64_t>(old.size()) <= settings.bugRepFileSize) {
        Check(keptText == old && kept.count == 0);
    }

    // Step 2: the new report whole, split only at the end of its callstack crc line.
    const std::size_t endSize = kept.size < 2 ? kept.size : 2;
    const core::NewReportTail tail(std::span<const std::uint8_t>(content).subspan(
                                       kept.size - endSize, endSize),
                                   report, kept.count);
    const auto pieces = tail.Pieces();
    Check(pieces[0].empty() || pieces[0] == "\r\n");
    Check(std::string(pieces[1]) + std::string(pieces[3]) == WithoutTrailingLineBreaks(report));
    if (kept.count == 0) {
        Check(pieces[2].empty());
    } else {
        const std::string value = std::to_string(kept.count);
        Check(pieces[2] == core::HeaderLine("count", value) ||
              (pieces[3].empty() && pieces[2] == "\r\n" + core::HeaderLine("count", value).substr(
                                                              0, 21 + value.size())));
    }
    Check(pieces[4] == "\r\n\r\n");

    // The one-buffer merge, in exactly the capacity it asks for.
    std::vector<std::uint8_t> buffer(core::MergeCapacity(old.size(), report.size()));
    std::memcpy(buffer.data(), old.data(), old.size());
    const std::optional<std::size_t> merged =
        core::MergeBugReport(buffer, old.size(), report, settings);
    Check(merged.has_value() && *merged == kept.size + tail.Size());
    std::string expected(keptText);
    for (const std::string_view piece : pieces) {
        expected += piece;
    }
    Check(std::string_view(reinterpret_cast<const char*>(buffer.data()), *merged) == expected);
    return 0;
}
