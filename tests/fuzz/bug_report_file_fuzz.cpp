// The bug report file's merge and trim over arbitrary content. Input: one byte of settings,
// then the new report up to the first "@@@@\n", then the existing content; without the marker
// everything after the first byte is content and the report is a fixed one.
//
// Besides what the sanitizers catch, every run checks what the rules promise whatever the
// content: the kept content is the old content with at most its head (up to a CR LF in front
// of "date/time") and one terminated report taken out; the bytes after it are the new report,
// whole, with at most a count line inside it and one blank line after it; and the one-buffer merge
// gives exactly what the two steps give that the save uses on a file, and the plan of step 1
// matches what step 1 did. Step 1 read through windows of a few sizes, the way a save reads a
// file, plans exactly what it plans over the whole content; each window is handed out in a
// buffer of its own, freed at the next, so that a read outside the current window is an error
// the sanitizer reports.
#include "core/report/bug_report_file.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz::Check;

constexpr std::string_view kMarker = "@@@@\n";
constexpr std::string_view kDefaultReport = "date/time          : 2024-05-07\r\n"
                                            "callstack crc      : $1-$2\r\n"
                                            "exception class    : EAccessViolation\r\n"
                                            "main thread ($1a4):";

class OwnBufferWindows final : public core::BugReportContentWindows {
public:
    OwnBufferWindows(std::string_view content, std::size_t windowSize, std::size_t stride)
        : content_(content), windowSize_(windowSize), stride_(stride) {}
    std::size_t Size() const noexcept override { return content_.size(); }
    std::size_t WindowSize() const noexcept override { return windowSize_; }
    std::size_t Stride() const noexcept override { return stride_; }
    const std::uint8_t* Window(std::size_t index) noexcept override {
        const std::string_view window = content_.substr(index * stride_, windowSize_);
        buffer_ = std::make_unique<std::uint8_t[]>(window.size());
        std::memcpy(buffer_.get(), window.data(), window.size());
        return buffer_.get();
    }

private:
    std::string_view content_;
    std::size_t windowSize_;
    std::size_t stride_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

bool IsCutPlace(std::string_view old, std::size_t at) {
    return at == 0 ||
           (at >= 3 && old.substr(at - 2, 2) == "\r\n" && old.substr(at, 9) == "date/time");
}

// Whether `kept` is `old` with its head dropped up to a place the size rule may cut at and at
// most one terminated report (from its start to the end of its blank line) taken out of the rest.
bool IsOldWithoutHeadAndOneReport(std::string_view old, std::string_view kept) {
    const std::size_t n = old.size();
    const std::size_t k = kept.size();
    std::size_t suffix = 0;
    while (suffix < k && suffix < n && old[n - 1 - suffix] == kept[k - 1 - suffix]) {
        ++suffix;
    }
    for (std::size_t head = 0; head + k <= n; ++head) {
        if (!IsCutPlace(old, head)) {
            continue;
        }
        const std::string_view from = old.substr(head);
        const std::size_t gap = from.size() - k;
        if (gap == 0) {
            if (from == kept) {
                return true;
            }
            continue;
        }
        std::size_t prefix = 0;
        while (prefix < k && from[prefix] == kept[prefix]) {
            ++prefix;
        }
        // The gap may start wherever the kept bytes before it match the start and those after
        // it match the end.
        for (std::size_t x = k > suffix ? k - suffix : 0; x <= prefix; ++x) {
            const std::size_t at = head + x;
            const std::size_t end = at + gap;
            if (gap >= 13 && core::IsReportStart(old, at) && old.substr(end - 4, 4) == "\r\n\r\n") {
                return true;
            }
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
    const core::BugReportMergePlan plan = core::PlanBugReportMerge(content, report, settings);
    const core::KeptContent kept = core::ShrinkBugReportContent(content, report, settings);
    Check(kept.size <= old.size());
    const std::string_view keptText(reinterpret_cast<const char*>(content.data()), kept.size);
    // The plan says what remains, in order; and the save's journal starts where the content
    // first changes, so everything the plan calls in place must be.
    Check(plan.kept[0].to <= plan.kept[1].from && plan.kept[1].to <= old.size() &&
          plan.KeptSize() == kept.size && plan.count == kept.count);
    Check(keptText == std::string(old.substr(plan.kept[0].from, plan.kept[0].size())) +
                          std::string(old.substr(plan.kept[1].from, plan.kept[1].size())));
    static constexpr std::pair<std::size_t, std::size_t> kWindows[] = {
        {1, 1}, {2, 2}, {7, 7}, {11, 11}, {64, 64}, {8, 5}, {64, 40}};
    for (const auto& [windowSize, stride] : kWindows) {
        OwnBufferWindows windows(old, windowSize, stride);
        const std::optional<core::BugReportMergePlan> windowed =
            core::PlanBugReportMerge(windows, report, settings);
        Check(windowed.has_value() && windowed->count == plan.count);
        for (std::size_t i = 0; i < 2; ++i) {
            Check(windowed->kept[i].from == plan.kept[i].from &&
                  windowed->kept[i].to == plan.kept[i].to);
        }
    }
    Check(plan.InPlace() <= kept.size &&
          keptText.substr(0, plan.InPlace()) == old.substr(0, plan.InPlace()));
    if (!settings.appendBugReps) {
        Check(kept.size == 0 && kept.count == 0);
    } else if (!settings.noDupExcepts &&
               static_cast<std::int64_t>(old.size()) <= settings.bugRepFileSize) {
        Check(keptText == old && kept.count == 0);
    } else {
        Check(IsOldWithoutHeadAndOneReport(old, keptText));
    }

    // Step 2: the new report whole, split only at the end of its callstack crc line.
    const std::size_t endSize = kept.size < 2 ? kept.size : 2;
    const core::NewReportTail tail(
        std::span<const std::uint8_t>(content).subspan(kept.size - endSize, endSize), report,
        kept.count);
    const auto pieces = tail.Pieces();
    Check(pieces[0].empty() || pieces[0] == "\r\n");
    Check(std::string(pieces[1]) + std::string(pieces[3]) == WithoutTrailingLineBreaks(report));
    if (kept.count == 0) {
        Check(pieces[2].empty());
    } else {
        const std::string value = std::to_string(kept.count);
        Check(
            pieces[2] == core::HeaderLine("count", value) ||
            (pieces[3].empty() &&
             pieces[2] == "\r\n" + core::HeaderLine("count", value).substr(0, 21 + value.size())));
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
    const std::string_view result(reinterpret_cast<const char*>(buffer.data()), *merged);
    Check(result == expected);
    // The new report can always be found again, and a line break is added only where needed.
    if (report.starts_with("date/time")) {
        Check(core::IsReportStart(result, kept.size + pieces[0].size()));
    }
    Check(pieces[0].empty() || !keptText.ends_with("\r\n"));
    return 0;
}
