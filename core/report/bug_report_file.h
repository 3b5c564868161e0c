// Adding one report to the bug report file's content: the repeated-failure rule, the size limit
// and the append, over the file's bytes in place. The report format, and what counts as a
// report in the file, is in core/report/bug_report_format.h.
//
// A save runs in two steps so that the file never needs a second copy:
//   1. PlanBugReportMerge says which parts of the existing content remain, at most two ranges
//      (the content without its dropped head and without the earlier report of the same
//      failure), reading the content a window at a time, so that a large file never needs to be
//      in memory whole; ShrinkBugReportContent moves them forward in the content itself (a
//      buffer or a mapped view) and says how much of the content remains.
//   2. NewReportTail gives the bytes that follow the remaining content, as slices of the new
//      report and a few small pieces of its own; they are written after the remaining content
//      and the content ends right after them.
// MergeBugReport does both in one buffer.
#pragma once

#include "core/report/bug_report_format.h"
#include "core/report/settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace core {

// The crash reporter's settings that shape the bug report file. The defaults are the settings
// record's values, the ones in force in this program.
struct BugReportFileSettings {
    // BugRepFile: the file's name, or its path. A name without a drive or leading backslash
    // lies in the executable's folder.
    std::u16string_view bugRepFile = StoredText(u"BugRepFile");
    // AppendBugReps: new reports are added after the existing content instead of replacing it.
    bool appendBugReps = BooleanSetting(u"AppendBugReps");
    // BugRepFileSize: the size limit in bytes, applied to a file that was larger when opened.
    std::int32_t bugRepFileSize = IntegerSetting(u"BugRepFileSize");
    // NoDupExcepts: a repeated failure replaces its earlier report.
    bool noDupExcepts = BooleanSetting(u"NoDupExcepts");
    // DupExceptDef: what makes two failures the same. 1, the only definition this reporter
    // knows, is the same code location through the same call stack of the failing thread;
    // with any other value no report counts as a repeat, so nothing is removed.
    std::int32_t dupExceptDef = IntegerSetting(u"DupExceptDef");
};

// What remains of the existing content after step 1.
struct KeptContent {
    std::size_t size;    // the content's first `size` bytes are kept
    std::uint32_t count; // the new report's "count" value, or 0 when it gets no count line
};

// What remains of the existing content after step 1, before anything is moved: the kept content
// is `kept[0]` followed by `kept[1]`, ranges of the existing content in order (either may be
// empty), and the new report gets `count` as in KeptContent.
struct BugReportMergePlan {
    struct Range {
        std::size_t from;
        std::size_t to;
        std::size_t size() const noexcept { return to - from; }
    };
    std::array<Range, 2> kept;
    std::uint32_t count;

    std::size_t KeptSize() const noexcept { return kept[0].size() + kept[1].size(); }
    // How many of the kept content's first bytes are already where they stay.
    std::size_t InPlace() const noexcept;
};

// The existing content as step 1 reads it: a window at a time. Window `index` is the content's
// bytes from index * Stride() on, WindowSize() of them or up to the content's end; windows
// overlap when the stride is smaller than the size, so that a report across the line between
// two lies whole in the lower one (each window the planner moves to costs a save a mapping).
// The planner asks for one window at a time and reads nothing of a window after asking for the
// next, so a source may reuse or give up a window's memory then (a save maps each window of the
// file on its own).
class BugReportContentWindows {
public:
    virtual std::size_t Size() const noexcept = 0;
    // At least 1.
    virtual std::size_t WindowSize() const noexcept = 0;
    // From 1 to WindowSize().
    virtual std::size_t Stride() const noexcept = 0;
    // The window's bytes; null when they cannot be read.
    virtual const std::uint8_t* Window(std::size_t index) noexcept = 0;

protected:
    ~BugReportContentWindows() = default;
};

// A content in memory as windows of `windowSize` bytes, `stride` apart (0: the size, so that
// they do not overlap); a size of 0 makes the whole content one window.
class SpanContentWindows final : public BugReportContentWindows {
public:
    explicit SpanContentWindows(std::span<const std::uint8_t> content, std::size_t windowSize = 0,
                                std::size_t stride = 0) noexcept;
    std::size_t Size() const noexcept override { return content_.size(); }
    std::size_t WindowSize() const noexcept override { return windowSize_; }
    std::size_t Stride() const noexcept override { return stride_; }
    const std::uint8_t* Window(std::size_t index) noexcept override;

private:
    std::span<const std::uint8_t> content_;
    std::size_t windowSize_;
    std::size_t stride_;
};

// Step 1 over `content` without changing it. Same rules as ShrinkBugReportContent. Nothing when
// a window the rules needed could not be read. Reports and foreign text may span any number of
// windows; the plan is the same whatever the window size. Allocates nothing.
std::optional<BugReportMergePlan>
PlanBugReportMerge(BugReportContentWindows& content, std::string_view newReport,
                   const BugReportFileSettings& settings) noexcept;

// Step 1 over `content` in memory, as one window.
BugReportMergePlan PlanBugReportMerge(std::span<const std::uint8_t> content,
                                      std::string_view newReport,
                                      const BugReportFileSettings& settings) noexcept;

// Moves the plan's ranges to the start of `content`, in order, each by moving it forward.
KeptContent ApplyBugReportMergePlan(std::span<std::uint8_t> content,
                                    const BugReportMergePlan& plan) noexcept;

// Step 1 over `content`, the whole existing file as it was opened; changes `content` in place
// and reads nothing outside it. `newReport` is the report to be added (see NewReportTail). Any
// bytes at all are handled; what the format does not recognise as a report is foreign text and
// stays in place, except where the size limit drops the whole head of the file.
KeptContent ShrinkBugReportContent(std::span<std::uint8_t> content, std::string_view newReport,
                                   const BugReportFileSettings& settings) noexcept;

// The bytes written after the kept content, in order: a CR LF when the kept content is not
// empty and does not end with one (without it, the new report would not start after a line
// break and could never be found again), the new report up to and including its "callstack
// crc" line, the count line, the rest of the report, and CR LF CR LF. The report's own trailing
// line breaks are left out, so exactly one blank line follows it. Holds slices of `newReport`,
// which must outlive it; allocates nothing.
class NewReportTail {
public:
    // A count line carries at most 10 digits.
    static constexpr std::size_t kMaxCountLineSize = kHeaderLabelWidth + 2 + 10 + 2;
    // The most bytes a tail adds beyond the report itself.
    static constexpr std::size_t kMaxExtraSize =
        kLineBreak.size() + kMaxCountLineSize + kReportTerminator.size();

    // `keptEnd` is the last bytes of the kept content (two are enough), `count` from step 1.
    NewReportTail(std::span<const std::uint8_t> keptEnd, std::string_view newReport,
                  std::uint32_t count) noexcept;

    // The pieces to write one after the other; some may be empty.
    std::array<std::string_view, 5> Pieces() const noexcept;

    // The pieces' total size.
    std::size_t Size() const noexcept;

private:
    std::string_view separator_;
    std::string_view head_;
    std::string_view rest_;
    // Room for the line break in front of the line, too, while it is being formatted.
    std::array<char, kMaxCountLineSize + 2> countLine_{};
    std::size_t countLineSize_ = 0;
};

// The buffer size MergeBugReport needs for a content of `contentSize` bytes and a new report
// of `newReportSize` bytes.
std::size_t MergeCapacity(std::size_t contentSize, std::size_t newReportSize) noexcept;

// Steps 1 and 2 in one buffer whose first `contentSize` bytes are the existing content. Returns
// the new content's size, or nothing (and leaves the buffer unchanged) when `buffer` is smaller
// than MergeCapacity or `contentSize` larger than the buffer.
std::optional<std::size_t> MergeBugReport(std::span<std::uint8_t> buffer, std::size_t contentSize,
                                          std::string_view newReport,
                                          const BugReportFileSettings& settings) noexcept;

} // namespace core
