#include "crash/bug_report_save.h"

#include "crash/bug_report_file_calls.h"

#include "core/report/bug_report_path.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

// After windows_api.h, which sets the Windows version and the lean include first.
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

// This runs after a failure, in a process whose heap may be corrupt or exhausted. So nothing
// here allocates: the paths and a copy buffer live on the stack (the handler thread's is
// committed when the thread is made, so it needs no memory that the failure may have used up);
// the existing content is read through views of the file itself (memory the system maps, not
// the heap), one window of it at a time, so that the save's memory does not grow with the file,
// and moved through the copy buffer; the new report is written straight from the caller's
// buffer, in slices, with the count line formatted on the stack; the journal is copied into the
// file through the copy buffer. Only the system calls themselves may use memory of their own.
// No lock is taken, so a thread that failed while holding one cannot stop the save.

namespace crash {
namespace {

using detail::BugReportFileCalls;
using detail::FileFacts;
using detail::JournalHeader;
using detail::JournalHeaderCrc;
using detail::kJournalMagic;
using detail::kMaxJournalGrowth;

// Room for the longest path the file functions take (in the extended-length form), so that an
// executable deep in a folder tree still gets its report beside it. 64 KiB of the handler
// thread's own stack.
constexpr std::size_t kPathCapacity = 32768;
using PathBuffer = std::array<char16_t, kPathCapacity>;

class SystemCalls final : public BugReportFileCalls {
public:
    HANDLE Open(const wchar_t* path, OpenMode mode, DWORD& error) override {
        // With FILE_FLAG_OPEN_REPARSE_POINT a symbolic link or junction in the file's place is
        // opened itself, so Facts sees it instead of the file it points to.
        const HANDLE file =
            ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          mode == OpenMode::New ? CREATE_NEW : OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        return file;
    }
    bool Facts(HANDLE file, const wchar_t* path, FileFacts& facts) override {
        BY_HANDLE_FILE_INFORMATION information;
        if (!::GetFileInformationByHandle(file, &information)) {
            return false;
        }
        facts.volume = information.dwVolumeSerialNumber;
        facts.index = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
        facts.plain =
            (information.dwFileAttributes &
             (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ==
                0 &&
            information.nNumberOfLinks == 1 && OpenedByItsOwnName(file, path);
        return true;
    }
    bool CreateFolder(const wchar_t* path) override {
        return ::CreateDirectoryW(path, nullptr) != FALSE;
    }
    bool Delete(const wchar_t* path) override { return ::DeleteFileW(path) != FALSE; }
    bool Size(HANDLE file, std::uint64_t& size) override {
        LARGE_INTEGER value;
        if (!::GetFileSizeEx(file, &value)) {
            return false;
        }
        size = static_cast<std::uint64_t>(value.QuadPart);
        return true;
    }
    HANDLE CreateMapping(HANDLE file) override {
        return ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    }
    const std::uint8_t* MapView(HANDLE mapping, std::uint64_t offset, std::size_t size) override {
        return static_cast<const std::uint8_t*>(::MapViewOfFile(mapping, FILE_MAP_READ,
                                                                static_cast<DWORD>(offset >> 32),
                                                                static_cast<DWORD>(offset), size));
    }
    bool Read(HANDLE file, std::uint64_t position, void* bytes, DWORD size, DWORD& read) override {
        OVERLAPPED at = AtPosition(position);
        read = 0;
        return ::ReadFile(file, bytes, size, &read, &at) != FALSE;
    }
    bool Write(HANDLE file, std::uint64_t position, const void* bytes, DWORD size,
               DWORD& written) override {
        OVERLAPPED at = AtPosition(position);
        written = 0;
        return ::WriteFile(file, bytes, size, &written, &at) != FALSE;
    }
    bool SetEnd(HANDLE file, std::uint64_t size) override {
        LARGE_INTEGER value;
        value.QuadPart = static_cast<LONGLONG>(size);
        return ::SetFilePointerEx(file, value, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    }
    bool Flush(HANDLE file) override { return ::FlushFileBuffers(file) != FALSE; }

private:
    // Wine shows a symbolic link of the host's file system as the file it points to, also to an
    // opening that asks for the link itself, but names the handle after that file. On Windows
    // the handle keeps the name it was opened by. A name too long for the buffer is not checked.
    static bool OpenedByItsOwnName(HANDLE file, const wchar_t* path) {
        alignas(FILE_NAME_INFO) std::array<std::uint8_t, 4096> buffer;
        if (!::GetFileInformationByHandleEx(file, FileNameInfo, buffer.data(),
                                            static_cast<DWORD>(buffer.size()))) {
            return ::GetLastError() == ERROR_MORE_DATA;
        }
        const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
        const std::wstring_view opened(info->FileName, info->FileNameLength / sizeof(wchar_t));
        const std::wstring_view asked(path);
        const std::wstring_view openedName = opened.substr(opened.find_last_of(L"\\/") + 1);
        const std::wstring_view askedName = asked.substr(asked.find_last_of(L"\\/") + 1);
        return ::CompareStringOrdinal(openedName.data(), static_cast<int>(openedName.size()),
                                      askedName.data(), static_cast<int>(askedName.size()),
                                      TRUE) == CSTR_EQUAL;
    }

    // On a handle opened for synchronous access, the offset in an OVERLAPPED says where a read
    // or write goes, and the call still completes before it returns.
    static OVERLAPPED AtPosition(std::uint64_t position) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        return at;
    }
};

// Constant-initialised, so no guard (and no lock) stands in front of its first use.
SystemCalls gSystemCalls;

// A save is cut short when the process is killed or a write fails, and a cut-short save must not
// damage the reports the file keeps. Moving the kept content forward in place cannot be made
// harmless by any order of its own, so a journal beside the file ("bugreport.txt-journal")
// holds, before the file is changed at all, every byte the file will hold from the first byte
// that changes: the moved content and the new report. The steps:
//   1. the journal, created new: those bytes, then its header (the commit), then a flush;
//   2. when the file grows, the new report after the old content, so the disk space is taken
//      while nothing has been moved yet: a failure here cuts the file back to its old size;
//   3. the moves, then the new report after the kept content, and the cut;
//   4. a flush of the file, then the journal is emptied and deleted.
// A save that finds a committed journal writes its bytes at their place and cuts the file, which
// is the same whether the interrupted save stopped in step 1 (then the journal is incomplete and
// only dropped), 2, 3 or 4, and again if it is itself cut short; so does the program's next
// start. The flushes keep the order on disk: the journal before any change of the file, the file
// before the journal goes.
//
// The header binds the journal to its file: the file's volume and index, the sizes the file
// takes during the save, and a CRC of the bytes the save leaves in place in front of the first
// one it changes (all of them when the plan could read the file; the last 4 KiB when it could
// not, and the report goes after the content). A journal copied beside another
// file, left beside a file that was replaced, or beside one whose untouched part was edited
// since, is dropped instead of applied. What the interrupted save was rewriting cannot be told
// from an edit made there afterwards.
constexpr std::u16string_view kJournalSuffix = u"-journal";

// Checked in front of the first changed byte when the plan could not read the file.
constexpr std::size_t kPrefixChecked = 4096;
// Room for the moves and for copying the journal into the file, on the handler thread's stack.
using CopyBuffer = std::array<std::uint8_t, 16384>;

bool WriteAll(BugReportFileCalls& calls, HANDLE file, std::uint64_t& position,
              std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!calls.Write(file, position, bytes.data(), chunk, written) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
        position += written;
    }
    return true;
}

bool ReadAll(BugReportFileCalls& calls, HANDLE file, std::uint64_t position, std::uint8_t* bytes,
             std::size_t size) {
    while (size > 0) {
        DWORD read = 0;
        if (!calls.Read(file, position, bytes, static_cast<DWORD>(size), read) || read == 0) {
            return false;
        }
        bytes += read;
        size -= read;
        position += read;
    }
    return true;
}

// Calls `each` with the bytes of `from` at [position, position + size), a buffer at a time.
template <typename Each>
bool ReadChunks(BugReportFileCalls& calls, HANDLE from, std::uint64_t position, std::uint64_t size,
                CopyBuffer& buffer, Each each) {
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
        if (!ReadAll(calls, from, position + done, buffer.data(), chunk) ||
            !each(std::span<const std::uint8_t>(buffer.data(), chunk))) {
            return false;
        }
        done += chunk;
    }
    return true;
}

std::optional<std::uint32_t> FileCrc(BugReportFileCalls& calls, HANDLE file, std::uint64_t from,
                                     std::uint64_t to, CopyBuffer& buffer) {
    core::Crc32 crc;
    if (!ReadChunks(calls, file, from, to - from, buffer, [&](std::span<const std::uint8_t> bytes) {
            crc.Update(bytes);
            return true;
        })) {
        return std::nullopt;
    }
    return crc.Value();
}

enum class JournalState { Committed, NotCommitted, Unreadable };

// Whether the journal holds a committed save that belongs to `file`, in `header`. A journal that
// cannot be read may still hold one, so it is not taken for one that holds none.
JournalState ReadJournal(BugReportFileCalls& calls, HANDLE file, const FileFacts& facts,
                         HANDLE journal, std::uint64_t journalSize, CopyBuffer& buffer,
                         JournalHeader& header) {
    if (journalSize < sizeof(header)) {
        return JournalState::NotCommitted;
    }
    std::uint64_t fileSize = 0;
    if (!ReadAll(calls, journal, 0, reinterpret_cast<std::uint8_t*>(&header), sizeof(header)) ||
        !calls.Size(file, fileSize)) {
        return JournalState::Unreadable;
    }
    const std::uint64_t finalSize = header.position + header.dataSize;
    if (header.magic != kJournalMagic || header.headerCrc != JournalHeaderCrc(header) ||
        header.volume != facts.volume || header.fileIndex != facts.index ||
        header.dataSize != journalSize - sizeof(header) || header.checkedFrom > header.position ||
        header.position > header.lowestSize || header.lowestSize > header.highestSize ||
        fileSize < header.lowestSize || fileSize > header.highestSize ||
        header.dataSize > header.highestSize || finalSize < header.lowestSize ||
        finalSize > header.highestSize || finalSize - header.lowestSize > kMaxJournalGrowth) {
        return JournalState::NotCommitted;
    }
    const std::optional<std::uint32_t> prefixCrc =
        FileCrc(calls, file, header.checkedFrom, header.position, buffer);
    if (!prefixCrc) {
        return JournalState::Unreadable;
    }
    if (*prefixCrc != header.prefixCrc) {
        return JournalState::NotCommitted;
    }
    const std::optional<std::uint32_t> dataCrc =
        FileCrc(calls, journal, sizeof(header), journalSize, buffer);
    if (!dataCrc) {
        return JournalState::Unreadable;
    }
    return *dataCrc == header.dataCrc ? JournalState::Committed : JournalState::NotCommitted;
}

enum class Recovery { NothingRecorded, Completed, Failed };

// Completes a save that a committed journal records, or drops a journal that records none; the
// journal is empty afterwards unless this fails. `file` must not be mapped.
Recovery CompleteRecordedSave(BugReportFileCalls& calls, HANDLE file, const FileFacts& facts,
                              HANDLE journal, CopyBuffer& buffer) {
    std::uint64_t journalSize = 0;
    if (!calls.Size(journal, journalSize)) {
        return Recovery::Failed;
    }
    if (journalSize == 0) {
        return Recovery::NothingRecorded;
    }
    JournalHeader header;
    switch (ReadJournal(calls, file, facts, journal, journalSize, buffer, header)) {
    case JournalState::Unreadable:
        return Recovery::Failed;
    case JournalState::NotCommitted:
        // Cut short before its commit, so the file was never touched; or not this file's.
        return calls.SetEnd(journal, 0) ? Recovery::NothingRecorded : Recovery::Failed;
    case JournalState::Committed:
        break;
    }
    std::uint64_t at = header.position;
    if (!ReadChunks(calls, journal, sizeof(JournalHeader), header.dataSize, buffer,
                    [&](std::span<const std::uint8_t> bytes) {
                        return WriteAll(
                            calls, file, at,
                            {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
                    }) ||
        !calls.SetEnd(file, header.position + header.dataSize)) {
        return Recovery::Failed;
    }
    calls.Flush(file);
    return calls.SetEnd(journal, 0) ? Recovery::Completed : Recovery::Failed;
}

// Every pass over the file's content reads it through views of one window each, mapped for the
// window and unmapped before the next: however large the file, the save holds one window of it.
// A view starts at a multiple of the allocation granularity. Under Wine a view costs about as
// much as reading 1 MiB through it; 2 MiB windows made a save of a 200 MiB file 15 % faster
// than 1 MiB ones, 3 MiB ones no faster still (docs/platform.md).
constexpr std::size_t kGranularity = 64u << 10;
constexpr std::size_t kWindowSize = 2u << 20;
// The plan's windows overlap by one granule: a report across the line between two, unless it is
// longer than that, lies whole in the lower one, where the walk from the end finds its start,
// so that reading it does not map the upper one again.
constexpr std::size_t kPlanStride = kWindowSize - kGranularity;
static_assert(kWindowSize % kGranularity == 0);

// The file's mapping and one view of it at a time. A view that lies inside the one held is not
// mapped anew, so a file of one window is mapped once for all the passes.
class FileViews {
public:
    FileViews(BugReportFileCalls& calls, HANDLE file, std::uint64_t size)
        : calls_(calls),
          mapping_(size > 0 && size >> 32 == 0 ? calls.CreateMapping(file) : nullptr) {}

    explicit operator bool() const { return static_cast<bool>(mapping_); }

    // The file's bytes from `offset` (a multiple of the granularity) on, `size` of them; null
    // when they cannot be mapped.
    const std::uint8_t* Map(std::uint64_t offset, std::size_t size) {
        if (!view_ || offset < offset_ || offset + size > offset_ + size_) {
            view_.reset();
            view_.reset(calls_.MapView(mapping_.get(), offset, size));
            offset_ = offset;
            size_ = size;
        }
        return view_ ? static_cast<const std::uint8_t*>(view_.get()) + (offset - offset_) : nullptr;
    }

    // A mapped file cannot be cut shorter.
    void Close() {
        view_.reset();
        mapping_.reset();
    }

private:
    BugReportFileCalls& calls_;
    win::ScopedKernelHandle mapping_;
    win::ScopedMappedView view_;
    std::uint64_t offset_ = 0;
    std::size_t size_ = 0;
};

class MappedWindows final : public core::BugReportContentWindows {
public:
    MappedWindows(FileViews& views, std::size_t size) : views_(views), size_(size) {}

    std::size_t Size() const noexcept override { return size_; }
    std::size_t WindowSize() const noexcept override { return kWindowSize; }
    std::size_t Stride() const noexcept override { return kPlanStride; }
    const std::uint8_t* Window(std::size_t index) noexcept override {
        const std::size_t offset = index * kPlanStride;
        return views_.Map(offset, std::min(kWindowSize, size_ - offset));
    }

private:
    FileViews& views_;
    std::size_t size_;
};

// Calls `each` with the file's bytes [from, to) in order, a window at a time; the windows end
// where the plan's would if they did not overlap.
template <typename Each>
bool ForEachWindow(FileViews& views, std::uint64_t from, std::uint64_t to, Each each) {
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t start = at - at % kGranularity;
        const std::uint64_t end = std::min(to, at - at % kWindowSize + kWindowSize);
        const std::uint8_t* const view = views.Map(start, static_cast<std::size_t>(end - start));
        if (view == nullptr || !each(std::span<const std::uint8_t>(
                                   view + (at - start), static_cast<std::size_t>(end - at)))) {
            return false;
        }
        at = end;
    }
    return true;
}

bool WritePieces(BugReportFileCalls& calls, HANDLE file, std::uint64_t position,
                 std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        if (!WriteAll(calls, file, position, piece)) {
            return false;
        }
    }
    return true;
}

// The file as the save found it: its facts, its size and, when the plan could read it, its
// views.
struct OpenedFile {
    HANDLE handle;
    FileFacts facts;
    std::uint64_t size;
    FileViews* views; // null when not planned
};

// What the file holds from the journal's position on once the save is done: the parts of the
// kept content that move, read from where they lie now, then the new report.
struct FinalBytes {
    std::array<core::BugReportMergePlan::Range, 2> moved; // of the file as it is, in order
    std::size_t movedCount;
    std::uint64_t movedSize;
    std::span<const std::string_view> tail;
    std::uint64_t tailSize;

    std::uint64_t size() const { return movedSize + tailSize; }
};

// Step 1: false when the journal could not be written whole (the file is untouched then).
bool CommitJournal(BugReportFileCalls& calls, const OpenedFile& file, HANDLE journal,
                   const FinalBytes& bytes, std::uint64_t position, CopyBuffer& buffer) {
    const std::uint64_t finalSize = position + bytes.size();
    JournalHeader header = {kJournalMagic,
                            position,
                            bytes.size(),
                            std::min(file.size, finalSize),
                            finalSize > file.size ? file.size + bytes.tailSize : file.size,
                            0,
                            file.facts.index,
                            file.facts.volume,
                            0,
                            0,
                            0};
    if (file.views != nullptr) {
        // The plan read the whole file anyway, and the part the save leaves alone is checked
        // whole.
        core::Crc32 crc;
        if (!ForEachWindow(*file.views, 0, position, [&](std::span<const std::uint8_t> window) {
                crc.Update(window);
                return true;
            })) {
            return false;
        }
        header.prefixCrc = crc.Value();
    } else {
        header.checkedFrom = position - std::min<std::uint64_t>(position, kPrefixChecked);
        const std::optional<std::uint32_t> prefixCrc =
            FileCrc(calls, file.handle, header.checkedFrom, position, buffer);
        if (!prefixCrc) {
            return false;
        }
        header.prefixCrc = *prefixCrc;
    }
    core::Crc32 dataCrc;
    std::uint64_t at = sizeof(header);
    const auto add = [&](std::span<const std::uint8_t> piece) {
        dataCrc.Update(piece);
        return WriteAll(calls, journal, at,
                        {reinterpret_cast<const char*>(piece.data()), piece.size()});
    };
    for (std::size_t i = 0; i < bytes.movedCount; ++i) {
        if (!ForEachWindow(*file.views, bytes.moved[i].from, bytes.moved[i].to, add)) {
            return false;
        }
    }
    for (const std::string_view piece : bytes.tail) {
        if (!add({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})) {
            return false;
        }
    }
    header.dataCrc = dataCrc.Value();
    header.headerCrc = JournalHeaderCrc(header);
    at = 0;
    if (!WriteAll(calls, journal, at, {reinterpret_cast<const char*>(&header), sizeof(header)})) {
        return false;
    }
    calls.Flush(journal);
    return true;
}

// The last bytes of the kept content (two are enough), in `end`; their number, or nothing when
// they cannot be read.
std::optional<std::size_t> KeptEnd(BugReportFileCalls& calls, HANDLE file,
                                   const core::BugReportMergePlan& plan,
                                   std::array<std::uint8_t, 2>& end) {
    std::size_t count = 0;
    for (std::size_t i = plan.kept.size(); i-- > 0 && count < end.size();) {
        const std::size_t take = std::min(end.size() - count, plan.kept[i].size());
        count += take;
        if (take > 0 &&
            !ReadAll(calls, file, plan.kept[i].to - take, end.data() + end.size() - count, take)) {
            return std::nullopt;
        }
    }
    std::copy(end.end() - count, end.end(), end.begin());
    return count;
}

// Step 3's moves: each kept range to its place, in order, read a window at a time and written
// a buffer at a time from its start. Every range moves forward, so a write only ever covers
// bytes already read. A view's bytes go through the buffer: a write from a view of the file
// itself could take its bytes from the very pages it writes.
bool MoveKept(BugReportFileCalls& calls, HANDLE file, FileViews& views,
              const core::BugReportMergePlan& plan, CopyBuffer& buffer) {
    std::uint64_t to = 0;
    for (const core::BugReportMergePlan::Range& range : plan.kept) {
        std::uint64_t at = to;
        if (range.from != to && range.size() > 0 &&
            !ForEachWindow(views, range.from, range.to, [&](std::span<const std::uint8_t> window) {
                for (std::size_t done = 0; done < window.size();) {
                    const std::size_t n = std::min(buffer.size(), window.size() - done);
                    std::memcpy(buffer.data(), window.data() + done, n);
                    if (!WriteAll(calls, file, at,
                                  {reinterpret_cast<const char*>(buffer.data()), n})) {
                        return false;
                    }
                    done += n;
                }
                return true;
            })) {
            return false;
        }
        to += range.size();
    }
    return true;
}

enum class Outcome { NotWritten, Written };

// Steps 1 to 4 in a file whose journal records nothing; without a journal (`journal` null),
// steps 2 and 3 alone. `journalClear` tells whether the journal records nothing afterwards
// either, so it can be deleted.
Outcome SaveInto(BugReportFileCalls& calls, HANDLE handle, const FileFacts& facts, HANDLE journal,
                 std::string_view report, const core::BugReportFileSettings& settings,
                 CopyBuffer& buffer, bool& journalClear) {
    journalClear = true;
    std::uint64_t size = 0;
    if (!calls.Size(handle, size)) {
        return Outcome::NotWritten;
    }
    // Every pass reads the file through these views while nothing has changed, and the moves
    // while the kept bytes still lie further on.
    FileViews views(calls, handle, size);
    core::BugReportMergePlan plan{};
    bool planned = false;
    if (views) {
        MappedWindows windows(views, static_cast<std::size_t>(size));
        if (const auto made = core::PlanBugReportMerge(windows, report, settings)) {
            plan = *made;
            planned = true;
        }
    }
    std::uint64_t position = 0; // the first byte that changes
    std::array<std::uint8_t, 2> end{};
    std::size_t endSize = 0;
    if (planned) {
        position = plan.InPlace();
        const std::optional<std::size_t> read = KeptEnd(calls, handle, plan, end);
        planned = read.has_value();
        endSize = read.value_or(0);
    }
    if (!planned) {
        views.Close();
        plan = {};
        position = 0;
        if (size > 0 && settings.appendBugReps) {
            // Too large to map, or no address space left for a view (the failure may be just
            // that): the content stays as it is and the report goes after it. Its last bytes
            // are unknown, so the report starts on a line of its own.
            position = size;
            end = {'?', '?'};
            endSize = 2;
        }
    }
    const core::NewReportTail tail({end.data(), endSize}, report, plan.count);
    const std::array<std::string_view, 5> tailPieces = tail.Pieces();

    FinalBytes bytes{{}, 0, 0, tailPieces, tail.Size()};
    std::size_t keptOffset = 0;
    for (const core::BugReportMergePlan::Range& range : plan.kept) {
        if (keptOffset + range.size() > position) {
            const std::size_t skip = static_cast<std::size_t>(
                std::max<std::uint64_t>(position, keptOffset) - keptOffset);
            bytes.moved[bytes.movedCount++] = {range.from + skip, range.to};
            bytes.movedSize += range.size() - skip;
        }
        keptOffset += range.size();
    }
    const std::uint64_t finalSize = position + bytes.size();

    if (tail.Size() > kMaxJournalGrowth) {
        journal = nullptr;
    }
    if (journal != nullptr) {
        const OpenedFile file{handle, facts, size, planned ? &views : nullptr};
        if (!CommitJournal(calls, file, journal, bytes, position, buffer)) {
            // Nothing in the file changed, so whatever the journal holds is of no use.
            calls.SetEnd(journal, 0);
            return Outcome::NotWritten;
        }
        journalClear = false;
    }

    // Step 2. A file that grows takes its new space first, through the new report after the
    // old content: the file then holds its old reports (a repeat's earlier one too) and the new
    // one, all whole, and the later writes only go where the file already has room.
    if (finalSize > size) {
        if (!WritePieces(calls, handle, size, tailPieces)) {
            views.Close();
            if (calls.SetEnd(handle, size) && journal != nullptr) {
                journalClear = calls.SetEnd(journal, 0);
            }
            return Outcome::NotWritten;
        }
    }
    // Step 3, unless step 2 already wrote everything.
    bool done = position == size;
    if (!done) {
        const bool moved = MoveKept(calls, handle, views, plan, buffer);
        views.Close();
        done = moved && WritePieces(calls, handle, position + bytes.movedSize, tailPieces) &&
               calls.SetEnd(handle, finalSize);
    }
    views.Close();
    if (!done) {
        if (journal == nullptr) {
            return Outcome::NotWritten;
        }
        // The journal has it all; one more try from there.
        const Recovery recovery = CompleteRecordedSave(calls, handle, facts, journal, buffer);
        journalClear = recovery == Recovery::Completed;
        return journalClear ? Outcome::Written : Outcome::NotWritten;
    }
    // Step 4.
    calls.Flush(handle);
    if (journal != nullptr) {
        journalClear = calls.SetEnd(journal, 0);
    }
    return Outcome::Written;
}

// Creates each missing folder on the path, outermost first. A folder that exists, or a part that
// is no folder at all (a drive, a server), fails harmlessly here; the opening tells what counts.
void CreateFolders(BugReportFileCalls& calls, PathBuffer& path, std::size_t length) {
    for (std::size_t i = 1; i < length; ++i) {
        if (path[i] == u'\\' || path[i] == u'/') {
            const char16_t separator = path[i];
            path[i] = u'\0';
            calls.CreateFolder(win::Wide(path.data()));
            path[i] = separator;
        }
    }
}

// Calls `act` with the journal's path in `path` (the file's path, `length` characters, with the
// suffix after it), and puts the file's path back.
template <typename Act> auto WithJournalPath(PathBuffer& path, std::size_t length, Act act) {
    std::copy(kJournalSuffix.begin(), kJournalSuffix.end(), path.begin() + length);
    path[length + kJournalSuffix.size()] = u'\0';
    const auto result = act(win::Wide(path.data()));
    path[length] = u'\0';
    return result;
}

// Another save holds the file for a few milliseconds, so a save that finds it held waits its
// turn rather than sending its report elsewhere; only a file still held after that is given up.
constexpr ULONGLONG kTurnLimitMs = 2000;
constexpr DWORD kTurnRetryMs = 10;

enum class Creation { IfMissing, Never };

// The bug report file, opened for this process alone, when it is a plain file (see FileFacts):
// never a link in its place, nor a file created at the other end of one.
win::ScopedFileHandle OpenReportFile(BugReportFileCalls& calls, const wchar_t* path,
                                     Creation creation, ULONGLONG waitLimitMs, FileFacts& facts) {
    const ULONGLONG start = ::GetTickCount64();
    bool raced = false;
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        win::ScopedFileHandle file(calls.Open(path, BugReportFileCalls::OpenMode::Existing, error));
        if (!file && error == ERROR_FILE_NOT_FOUND && creation == Creation::IfMissing) {
            // Taken in between by another save's file, or by a link to a missing file.
            file.reset(calls.Open(path, BugReportFileCalls::OpenMode::New, error));
        }
        if (file) {
            if (!calls.Facts(file.get(), path, facts) || !facts.plain) {
                file.reset();
            }
            return file;
        }
        // A name that exists but cannot be opened twice running is a link to a missing file.
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_FILE_EXISTS && !std::exchange(raced, true));
        if (!held || ::GetTickCount64() - start >= waitLimitMs) {
            return file;
        }
        ::Sleep(kTurnRetryMs);
    }
}

enum class EarlierJournal {
    None,     // nothing recorded any more: a journal may be created
    Unusable, // the journal's name is taken by something that is not a journal of this file
    Recorded, // records a save that could not be completed now
};

// Completes or drops what a journal beside `file` records, and deletes it. Only whoever holds
// the file opens its journal, so the journal needs no lock of its own.
EarlierJournal SettleEarlierJournal(BugReportFileCalls& calls, HANDLE file, const FileFacts& facts,
                                    PathBuffer& path, std::size_t length, CopyBuffer& buffer) {
    DWORD error = ERROR_SUCCESS;
    FileFacts journalFacts{};
    win::ScopedFileHandle journal(WithJournalPath(path, length, [&](const wchar_t* name) {
        const HANDLE opened = calls.Open(name, BugReportFileCalls::OpenMode::Existing, error);
        if (opened != INVALID_HANDLE_VALUE && !calls.Facts(opened, name, journalFacts)) {
            journalFacts.plain = false;
        }
        return opened;
    }));
    if (!journal) {
        return error == ERROR_FILE_NOT_FOUND ? EarlierJournal::None : EarlierJournal::Unusable;
    }
    if (!journalFacts.plain) {
        // A link or a folder: what it leads to is left as it is.
        return EarlierJournal::Unusable;
    }
    if (CompleteRecordedSave(calls, file, facts, journal.get(), buffer) == Recovery::Failed) {
        return EarlierJournal::Recorded;
    }
    journal.reset();
    WithJournalPath(path, length, [&](const wchar_t* name) { return calls.Delete(name); });
    return EarlierJournal::None;
}

Outcome SaveAt(BugReportFileCalls& calls, PathBuffer& path, std::size_t length,
               std::string_view report, const core::BugReportFileSettings& settings) {
    length = core::ExtendLongPath(path, length);
    if (length + kJournalSuffix.size() >= path.size()) {
        return Outcome::NotWritten;
    }
    CreateFolders(calls, path, length);
    FileFacts facts{};
    const win::ScopedFileHandle file(
        OpenReportFile(calls, win::Wide(path.data()), Creation::IfMissing, kTurnLimitMs, facts));
    if (!file) {
        return Outcome::NotWritten;
    }
    CopyBuffer buffer;
    // A save that a journal records and that cannot be completed now stays recorded: adding to
    // the file before it is complete would leave it spliced for good.
    const EarlierJournal earlier =
        SettleEarlierJournal(calls, file.get(), facts, path, length, buffer);
    if (earlier == EarlierJournal::Recorded) {
        return Outcome::NotWritten;
    }
    // Without a journal of its own the save still goes into this file, as an unprotected one.
    DWORD error = ERROR_SUCCESS;
    win::ScopedFileHandle journal(earlier == EarlierJournal::Unusable
                                      ? INVALID_HANDLE_VALUE
                                      : WithJournalPath(path, length, [&](const wchar_t* name) {
                                            return calls.Open(
                                                name, BugReportFileCalls::OpenMode::New, error);
                                        }));
    bool journalClear = false;
    const Outcome outcome = SaveInto(calls, file.get(), facts, journal ? journal.get() : nullptr,
                                     report, settings, buffer, journalClear);
    if (journal) {
        journal.reset();
        if (journalClear) {
            WithJournalPath(path, length, [&](const wchar_t* name) { return calls.Delete(name); });
        }
    }
    return outcome;
}

} // namespace

namespace detail {

std::uint32_t JournalHeaderCrc(const JournalHeader& header) noexcept {
    core::Crc32 crc;
    crc.Update(
        {reinterpret_cast<const std::uint8_t*>(&header), offsetof(JournalHeader, headerCrc)});
    return crc.Value();
}

BugReportFileCalls& SystemFileCalls() noexcept {
    return gSystemCalls;
}

BugReportSaved SaveBugReport(BugReportFileCalls& calls, std::u16string_view executablePath,
                             std::string_view report,
                             const core::BugReportFileSettings& settings) noexcept {
    PathBuffer path;
    std::size_t length = core::FirstBugReportPath(executablePath, settings.bugRepFile, path);
    if (length > 0) {
        // A file that could not be written is as it was, or holds whole reports, and a
        // journal completes the rest at the next save: the report goes to the second place.
        if (SaveAt(calls, path, length, report, settings) == Outcome::Written) {
            return BugReportSaved::InFirstPlace;
        }
    }
    if (core::BugRepFileHasFolder(settings.bugRepFile)) {
        return BugReportSaved::Lost;
    }
    wchar_t appData[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) {
        return BugReportSaved::Lost;
    }
    const std::u16string_view appDataFolder = win::Utf16View(appData);
    length = core::SecondBugReportPath(appDataFolder, executablePath, settings.bugRepFile, path);
    if (length > 0 && SaveAt(calls, path, length, report, settings) == Outcome::Written) {
        return BugReportSaved::InApplicationData;
    }
    return BugReportSaved::Lost;
}

} // namespace detail

BugReportSaved SaveBugReport(std::u16string_view executablePath, std::string_view report,
                             const core::BugReportFileSettings& settings) noexcept {
    return detail::SaveBugReport(detail::SystemFileCalls(), executablePath, report, settings);
}

void CompleteInterruptedSave(std::u16string_view executablePath,
                             const core::BugReportFileSettings& settings) noexcept {
    PathBuffer path;
    std::size_t length = core::FirstBugReportPath(executablePath, settings.bugRepFile, path);
    length = length > 0 ? core::ExtendLongPath(path, length) : 0;
    if (length == 0 || length + kJournalSuffix.size() >= path.size() ||
        WithJournalPath(path, length, [](const wchar_t* name) {
            return ::GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES;
        })) {
        return;
    }
    // A file held by another process is being saved to, and that save settles the journal.
    FileFacts facts{};
    const win::ScopedFileHandle file(
        OpenReportFile(gSystemCalls, win::Wide(path.data()), Creation::Never, 0, facts));
    if (file) {
        CopyBuffer buffer;
        SettleEarlierJournal(gSystemCalls, file.get(), facts, path, length, buffer);
    }
}

} // namespace crash
