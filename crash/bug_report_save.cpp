#include "crash/bug_report_save.h"

#include "core/bug_report_path.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

// After windows_api.h, which sets the Windows version and the lean include first.
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

// This runs after a failure, in a process whose heap may be corrupt or exhausted. So nothing
// here allocates: the paths live in fixed buffers on the stack, the existing content is changed
// in a view of the file itself (memory the system maps, not the heap), and the new report is
// written straight from the caller's buffer, in slices, with the count line formatted on the
// stack. Only the system calls themselves may use memory of their own. No lock is taken, so a
// thread that failed while holding one cannot stop the save.

namespace crash {
namespace {

// Room for the longest path the file functions take (in the extended-length form), so that an
// executable deep in a folder tree still gets its report beside it. 64 KiB of the handler
// thread's own stack.
constexpr std::size_t kPathCapacity = 32768;
using PathBuffer = std::array<char16_t, kPathCapacity>;

const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

enum class Outcome { NotOpened, Failed, Written };

// Creates each missing folder on the path, outermost first. A folder that exists, or a part that
// is no folder at all (a drive, a server), fails harmlessly here; the opening tells what counts.
void CreateFolders(PathBuffer& path, std::size_t length) {
    for (std::size_t i = 1; i < length; ++i) {
        if (path[i] == u'\\' || path[i] == u'/') {
            const char16_t separator = path[i];
            path[i] = u'\0';
            ::CreateDirectoryW(AsWide(path.data()), nullptr);
            path[i] = separator;
        }
    }
}

bool SetPosition(HANDLE file, std::uint64_t position) {
    LONG high = static_cast<LONG>(position >> 32);
    const DWORD low =
        ::SetFilePointer(file, static_cast<LONG>(position & 0xffffffffu), &high, FILE_BEGIN);
    return low != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR;
}

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

class MappedView {
public:
    explicit MappedView(void* view) : view_(view) {}
    ~MappedView() {
        if (view_ != nullptr) {
            ::UnmapViewOfFile(view_);
        }
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(view_); }

private:
    void* view_;
};

// The kept content and its last two bytes (fewer when it is shorter).
struct Kept {
    core::KeptContent content;
    std::array<std::uint8_t, 2> end;
    std::size_t endSize;
};

// Step 1 of the merge in a view of the whole file. The view and the mapping are gone when this
// returns, since a mapped file cannot be cut shorter.
std::optional<Kept> ShrinkInView(HANDLE file, std::size_t size, std::string_view report,
                                 const core::BugReportFileSettings& settings) {
    const win::ScopedKernelHandle mapping(
        ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    if (!mapping) {
        return std::nullopt;
    }
    const MappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (view.data() == nullptr) {
        return std::nullopt;
    }
    Kept kept{core::ShrinkBugReportContent({view.data(), size}, report, settings), {}, 0};
    kept.endSize = std::min<std::size_t>(kept.content.size, kept.end.size());
    std::copy_n(view.data() + kept.content.size - kept.endSize, kept.endSize, kept.end.begin());
    return kept;
}

Outcome SaveAt(PathBuffer& path, std::size_t length, std::string_view report,
               const core::BugReportFileSettings& settings) {
    length = core::ExtendLongPath(path, length);
    CreateFolders(path, length);
    const win::ScopedFileHandle file(::CreateFileW(AsWide(path.data()),
                                                   GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return Outcome::NotOpened;
    }
    DWORD high = 0;
    const DWORD low = ::GetFileSize(file.get(), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) {
        return Outcome::Failed;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(high) << 32 | low;

    std::optional<Kept> kept;
    if (size == 0) {
        kept = Kept{{0, 0}, {}, 0};
    } else if (high == 0) {
        kept = ShrinkInView(file.get(), low, report, settings);
    }
    // Where the new bytes go.
    std::uint64_t position = kept ? kept->content.size : 0;
    if (!kept) {
        // Too large to map, or no address space left for the view (the failure may be just
        // that): the content stays as it is and the report goes after it. Its last bytes are
        // unknown, so the report starts on a line of its own.
        kept = Kept{{0, 0}, {'?', '?'}, 2};
        position = size;
        if (!settings.appendBugReps) {
            kept->endSize = 0;
            position = 0;
        }
    }

    const core::NewReportTail tail({kept->end.data(), kept->endSize}, report, kept->content.count);
    if (!SetPosition(file.get(), position)) {
        return Outcome::Failed;
    }
    for (const std::string_view piece : tail.Pieces()) {
        if (!WriteAll(file.get(), piece)) {
            return Outcome::Failed;
        }
    }
    return ::SetEndOfFile(file.get()) ? Outcome::Written : Outcome::Failed;
}

} // namespace

BugReportSaved SaveBugReport(std::u16string_view executablePath, std::string_view report,
                             const core::BugReportFileSettings& settings) noexcept {
    PathBuffer path;
    std::size_t length = core::FirstBugReportPath(executablePath, settings.bugRepFile, path);
    if (length > 0) {
        switch (SaveAt(path, length, report, settings)) {
        case Outcome::Written:
            return BugReportSaved::InFirstPlace;
        case Outcome::Failed:
            return BugReportSaved::Lost;
        case Outcome::NotOpened:
            break;
        }
    }
    if (core::BugRepFileHasFolder(settings.bugRepFile)) {
        return BugReportSaved::Lost;
    }
    wchar_t appData[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) {
        return BugReportSaved::Lost;
    }
    const std::u16string_view appDataFolder(reinterpret_cast<const char16_t*>(appData));
    length = core::SecondBugReportPath(appDataFolder, executablePath, settings.bugRepFile, path);
    if (length > 0 && SaveAt(path, length, report, settings) == Outcome::Written) {
        return BugReportSaved::InApplicationData;
    }
    return BugReportSaved::Lost;
}

} // namespace crash
