#include "core/report/bug_report_path.h"

#include <algorithm>

namespace core {
namespace {

// Appends pieces to a buffer, remembering when one did not fit.
class PathWriter {
public:
    explicit PathWriter(std::span<char16_t> out) : out_(out) {}

    void Add(std::u16string_view text) {
        // One unit stays free for the terminating zero.
        if (!fits_ || out_.size() - size_ <= text.size()) {
            fits_ = false;
            return;
        }
        std::copy(text.begin(), text.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += text.size();
    }

    bool EndsWithSeparator() const {
        return size_ > 0 && (out_[size_ - 1] == u'\\' || out_[size_ - 1] == u'/');
    }

    std::size_t Finish() {
        if (!fits_ || out_.empty()) {
            return 0;
        }
        out_[size_] = u'\0';
        return size_;
    }

private:
    std::span<char16_t> out_;
    std::size_t size_ = 0;
    bool fits_ = true;
};

// The executable's folder as the launcher reads it: up to and including the last '\' or ':'.
std::size_t FolderEnd(std::u16string_view executablePath) {
    const std::size_t separator = executablePath.find_last_of(u"\\:");
    return separator == std::u16string_view::npos ? 0 : separator + 1;
}

} // namespace

bool BugRepFileHasFolder(std::u16string_view bugRepFile) noexcept {
    return bugRepFile.find_first_of(u"\\/:") != std::u16string_view::npos;
}

std::size_t FirstBugReportPath(std::u16string_view executablePath, std::u16string_view bugRepFile,
                               std::span<char16_t> out) noexcept {
    PathWriter writer(out);
    const bool hasDrive = bugRepFile.size() >= 2 && bugRepFile[1] == u':';
    const bool rooted = !bugRepFile.empty() && (bugRepFile[0] == u'\\' || bugRepFile[0] == u'/');
    if (!hasDrive && !rooted) {
        writer.Add(executablePath.substr(0, FolderEnd(executablePath)));
    }
    writer.Add(bugRepFile);
    return writer.Finish();
}

std::size_t SecondBugReportPath(std::u16string_view appDataFolder,
                                std::u16string_view executablePath, std::u16string_view bugRepFile,
                                std::span<char16_t> out) noexcept {
    std::u16string_view name = executablePath.substr(FolderEnd(executablePath));
    name = name.substr(0, name.rfind(u'.'));
    PathWriter writer(out);
    writer.Add(appDataFolder);
    if (!name.empty()) {
        if (!writer.EndsWithSeparator()) {
            writer.Add(u"\\");
        }
        writer.Add(name);
    }
    if (!writer.EndsWithSeparator()) {
        writer.Add(u"\\");
    }
    writer.Add(bugRepFile);
    return writer.Finish();
}

} // namespace core
