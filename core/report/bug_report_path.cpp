#include "core/report/bug_report_path.h"

#include "core/text_writer.h"

namespace core {
namespace {

bool EndsWithSeparator(const Utf16TextWriter& path) {
    const std::u16string_view text = path.View();
    return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

// The path's length once its terminating zero follows it, 0 when it does not fit.
std::size_t Finish(const Utf16TextWriter& path, std::span<char16_t> out) {
    if (path.Truncated() || out.empty()) {
        return 0;
    }
    out[path.Size()] = u'\0';
    return path.Size();
}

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
    Utf16TextWriter writer(RoomBeforeZero(out));
    const bool hasDrive = bugRepFile.size() >= 2 && bugRepFile[1] == u':';
    const bool rooted = !bugRepFile.empty() && (bugRepFile[0] == u'\\' || bugRepFile[0] == u'/');
    if (!hasDrive && !rooted) {
        writer.Append(executablePath.substr(0, FolderEnd(executablePath)));
    }
    writer.Append(bugRepFile);
    return Finish(writer, out);
}

std::size_t SecondBugReportPath(std::u16string_view appDataFolder,
                                std::u16string_view executablePath, std::u16string_view bugRepFile,
                                std::span<char16_t> out) noexcept {
    std::u16string_view name = executablePath.substr(FolderEnd(executablePath));
    name = name.substr(0, name.rfind(u'.'));
    Utf16TextWriter writer(RoomBeforeZero(out));
    writer.Append(appDataFolder);
    if (!name.empty()) {
        if (!EndsWithSeparator(writer)) {
            writer.Append(u"\\");
        }
        writer.Append(name);
    }
    if (!EndsWithSeparator(writer)) {
        writer.Append(u"\\");
    }
    writer.Append(bugRepFile);
    return Finish(writer, out);
}

} // namespace core
