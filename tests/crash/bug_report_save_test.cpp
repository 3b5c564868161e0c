#include "crash/bug_report_save.h"

#include "crash/bug_report_file_calls.h"

#include "core/report/bug_report_file.h"
#include "core/report/bug_report_format.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using crash::BugReportSaved;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// Copies unit by unit without converting. This keeps surrogate pairs intact, because wchar_t on
// Windows is a 16-bit UTF-16 unit just like char16_t.
std::u16string U16(const std::wstring& text) {
    return {text.begin(), text.end()};
}

// True for a file and for a folder alike. A path whose attributes cannot be read for another
// reason also counts as absent.
bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Builds a report without a line break at its end, so callers that compose file content add
// "\r\n\r\n" themselves. The default `crc` makes two reports count as the same failure even when
// their dates differ, which is how the tests make a repeat; pass another `crc` for a report that
// must stay beside the others.
std::string Report(std::string_view dateTime, std::string_view crc = "$1c2d3e4f-$a0b1c2d3",
                   std::string_view body = "main thread ($1a4):") {
    return core::HeaderLine("date/time", dateTime) +
           core::HeaderLine("executable", "SaveProbe.exe") +
           core::HeaderLine("exec. date/time", "2024-05-06 10:11") +
           core::HeaderLine("callstack crc", crc) +
           core::HeaderLine("exception class", "EAccessViolation") +
           // Non-ASCII text, which must reach the file as the same UTF-8 bytes.
           core::HeaderLine("exception message", "Zugriffsverletzung bei Adresse 0 \xe2\x80\x93 "
                                                 "\xc3\xbc\xc3\x9f") +
           std::string(body);
}

// The core's merge of `content` and `report`, which a save must produce in the file.
std::string Merged(const std::string& content, const std::string& report,
                   const core::BugReportFileSettings& settings = {}) {
    // The merge works inside the buffer that holds the old content, so the buffer needs room for
    // the result from the start. Because the expected bytes come from the core itself, comparing
    // with them tests how the save writes the file and not whether the merge rules are right.
    std::vector<std::uint8_t> buffer(core::MergeCapacity(content.size(), report.size()));
    std::copy(content.begin(), content.end(), buffer.begin());
    const auto size = core::MergeBugReport(buffer, content.size(), report, settings);
    // The buffer is sized for the largest result, so the bytes behind the returned size do not
    // belong to the file and are cut off here.
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size.value()));
}

// Counts the windows this thread creates while it lives, and stops them from being created, so
// a message box could neither go unnoticed nor block the test.
class WindowWatch {
public:
    // Starts counting from zero again. The count is shared by all instances, so two of them must
    // not live at the same time.
    WindowWatch() {
        created_ = 0;
        // The hook is bound to the current thread, so windows of other threads are neither counted
        // nor stopped. No module handle is needed, as the procedure lies in this process and the
        // thread belongs to it.
        hook_ = ::SetWindowsHookExW(WH_CBT, &WindowWatch::Hook, nullptr, ::GetCurrentThreadId());
    }
    ~WindowWatch() { ::UnhookWindowsHookEx(hook_); }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    // A test has to check this before it relies on created(): without a hook the count stays at 0
    // and would look like success.
    bool active() const { return hook_ != nullptr; }
    int created() const { return created_; }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_CREATEWND) {
            ++created_;
            // A nonzero result for HCBT_CREATEWND makes the system give up creating the window, so
            // a message box returns at once instead of waiting for a click.
            return 1;
        }
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    // Static because the hook procedure gets no pointer to an instance through which it could
    // reach a member.
    static inline int created_ = 0;
    HHOOK hook_;
};

// A folder that exists but takes no files whatever the user's rights: the system's process
// information folder, which Wine shows on its Z: drive. Tests run as root, so a folder without
// write permission would not stop anything.
const std::wstring kFolderTakingNoFiles = L"Z:\\proc";

// Gives a test a temporary folder for the first place and an application-data folder named after
// its executable for the second. Neither the executable nor its folder exists at the start; the
// save works from the path alone.
class BugReportSave : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        // A name of its own, so its application-data folder is new and belongs to this test.
        name_ = L"SaveProbe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(counter_++);
        wchar_t appData[MAX_PATH];
        ASSERT_TRUE(SUCCEEDED(
            ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)));
        appDataFolder_ = std::wstring(appData) + L"\\" + name_;
        // The tests take the existence of this folder as proof that the save went to the second
        // place, so a leftover from elsewhere would spoil them.
        ASSERT_FALSE(Exists(appDataFolder_));
    }

    // RemoveDirectoryW takes only an empty folder, so the report goes first. The last call is for
    // the test that puts a file where the folder would be. For whatever does not exist the calls
    // fail without effect.
    void TearDown() override {
        ::DeleteFileW((appDataFolder_ + L"\\bugreport.txt").c_str());
        ::RemoveDirectoryW(appDataFolder_.c_str());
        ::DeleteFileW(appDataFolder_.c_str());
    }

    // The executable's path, in a folder that does not exist yet.
    std::wstring Executable() const { return folder_.File(L"app") + L"\\" + name_ + L".exe"; }
    std::wstring FirstPlace() const { return folder_.File(L"app") + L"\\bugreport.txt"; }
    // The folder's name is the executable's name without ".exe", which is why Executable() and
    // appDataFolder_ are both built from name_.
    std::wstring SecondPlace() const { return appDataFolder_ + L"\\bugreport.txt"; }

    // Goes through the public function and thus the real file calls. The interrupted tests also
    // use it as the undisturbed save that follows a disturbed one.
    BugReportSaved Save(const std::wstring& executable, const std::string& report,
                        const core::BugReportFileSettings& settings = {}) {
        return crash::SaveBugReport(U16(executable), report, settings);
    }

    test_support::TempFolder folder_;
    std::wstring name_;
    std::wstring appDataFolder_;
    // The tick count advances in steps of several milliseconds, so two tests in one process can
    // see the same value. The counter still keeps their names apart.
    static inline int counter_ = 0;
};

TEST_F(BugReportSave, FirstReportIsCreatedBesideTheExecutable) {
    const std::string report = Report("2024-05-07, 09:10:11:123");
    EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);
    // UTF-8 exactly as given, no byte-order mark, one blank line after the report.
    EXPECT_EQ(ReadFileBytes(FirstPlace()), report + "\r\n\r\n");
    // A save that succeeds in the first place must not leave an empty folder behind in application
    // data.
    EXPECT_FALSE(Exists(appDataFolder_));
}

TEST_F(BugReportSave, AnExecutableDeepInAFolderTreeGetsItsReportBesideIt) {
    // Folders of 100 characters each, so that the report's path is well over 260 characters.
    std::wstring folder = folder_.File(L"app");
    // Adds three times a backslash and 100 characters, 303 in all, so the path passes the limit of
    // 260 whatever the temporary folder's own length is.
    for (int i = 0; i < 3; ++i) {
        folder += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
    }
    const std::string report = Report("2024-05-07, 09:10:11:123");
    EXPECT_EQ(Save(folder + L"\\" + name_ + L".exe", report), BugReportSaved::InFirstPlace);
    // The prefix lifts the path length limit for this read; without it the check could fail
    // although the report was saved.
    EXPECT_EQ(ReadFileBytes(L"\\\\?\\" + folder + L"\\bugreport.txt"), report + "\r\n\r\n");
    EXPECT_FALSE(Exists(appDataFolder_));
}

TEST_F(BugReportSave, ExistingFilesAreChangedInPlaceAndCutAfterTheNewContent) {
    const std::string report = Report("2024-05-08, 10:00:00:000");
    std::string filler;
    // Each report gets its own number in the crc, so none of them repeats another or the new
    // report. The loop ends with the first report that brings the size to 60000 or more.
    for (int i = 0; filler.size() < 60000; ++i) {
        filler += Report("2024-05-01", "$00000000-$" + std::to_string(10000000 + i)) + "\r\n\r\n";
    }
    const std::string repeat = Report("2024-05-07, 09:10:11:123") + "\r\n\r\n";
    std::string overLimit = filler + repeat + filler;
    // Pads to the next multiple of 100001. If the parts came to 120500 bytes, the remainder would
    // be 20499, so 79502 bytes are added and the file has 200002. Even a size that is already a
    // multiple grows, so there is foreign text at the end in any case.
    overLimit += std::string(100001 - overLimit.size() % 100001, 'f'); // foreign text at the end
    ASSERT_GT(overLimit.size(), 100000u);

    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"an empty file", ""},
        {"a repeat in the middle", filler + repeat + "foreign\r\n" + filler},
        {"a file over the limit with a repeat", overLimit},
        {"foreign text without a line break at the end", filler + "notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is still there from the case before, so the error for an existing folder is
        // accepted.
        ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr) ||
                    ::GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);
        const std::optional<std::string> saved = ReadFileBytes(FirstPlace());
        ASSERT_TRUE(saved.has_value());
        const std::string expected = Merged(c.content, report);
        // The size is compared on its own so that a failure prints two numbers; it also shows old
        // bytes left behind a shorter result. The contents are compared inside EXPECT_TRUE, which
        // keeps tens of thousands of bytes out of the test's output.
        EXPECT_EQ(saved->size(), expected.size());
        EXPECT_TRUE(*saved == expected);
    }
}

TEST_F(BugReportSave, FileTooLargeToMapGetsTheReportAfterItsContent) {
    // 4 GiB and 10 bytes, sparse: beyond what a 32-bit process can map, and beyond what a 32-bit
    // size can count.
    ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr));
    // This is 4294967306. Cut to 32 bits it would read as 10, so a save that loses the upper half
    // of the size would write near the start of the file, and the checks below would fail.
    const LONGLONG size = (LONGLONG{1} << 32) + 10;
    {
        // Opened without sharing, so the handle has to be closed at the end of this block, before
        // the save opens the file.
        const win::ScopedFileHandle file(::CreateFileW(FirstPlace().c_str(), GENERIC_WRITE, 0,
                                                       nullptr, CREATE_ALWAYS,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        LARGE_INTEGER end;
        end.QuadPart = size;
        ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
        // Setting the end extends the file without writing 4 GiB of zeros.
        ASSERT_TRUE(::SetEndOfFile(file.get()));
    }
    const std::string report = Report("2024-05-07");
    EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);

    // The content does not end with a line break, so one comes first to put the report on a line
    // of its own.
    const std::string tail = "\r\n" + report + "\r\n\r\n";
    // Asking for the file alone also shows that the save has closed its own handle, as this open
    // would fail otherwise.
    const win::ScopedFileHandle file(::CreateFileW(FirstPlace().c_str(), GENERIC_READ, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    LARGE_INTEGER saved;
    ASSERT_TRUE(::GetFileSizeEx(file.get(), &saved));
    EXPECT_EQ(saved.QuadPart, size + static_cast<LONGLONG>(tail.size()));
    LARGE_INTEGER at;
    // Starts two bytes before the old end, so the comparison covers the seam: two zeros of the old
    // content, then the new text.
    at.QuadPart = size - 2;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    // Filled with a character other than zero, so bytes that the read does not deliver cannot pass
    // for the old content.
    std::string bytes(tail.size() + 2, '#');
    DWORD read = 0;
    ASSERT_TRUE(
        ::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr));
    EXPECT_EQ(bytes, std::string(2, '\0') + tail);
}

// A relative name is resolved against the executable's folder, while an absolute one is used as it
// stands. In both cases several levels of folders are missing and the save has to make them.
TEST_F(BugReportSave, BugRepFileWithFoldersCreatesThem) {
    core::BugReportFileSettings relative;
    relative.bugRepFile = u"logs\\deep\\bug.txt";
    const std::u16string absoluteFile = U16(folder_.File(L"elsewhere\\x\\bug.txt"));
    core::BugReportFileSettings absolute;
    absolute.bugRepFile = absoluteFile;

    const std::string report = Report("2024-05-07");
    EXPECT_EQ(Save(Executable(), report, relative), BugReportSaved::InFirstPlace);
    EXPECT_EQ(ReadFileBytes(folder_.File(L"app\\logs\\deep\\bug.txt")), report + "\r\n\r\n");
    EXPECT_EQ(Save(Executable(), report, absolute), BugReportSaved::InFirstPlace);
    EXPECT_EQ(ReadFileBytes(folder_.File(L"elsewhere\\x\\bug.txt")), report + "\r\n\r\n");
}

TEST_F(BugReportSave, FileHeldOpenByAnotherProcessSendsTheReportToApplicationData) {
    ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr));
    const std::string earlier = Report("2024-05-01", "$9-$9") + "\r\n\r\n";
    const std::string report = Report("2024-05-07");
    // Held without sharing, as by a second instance saving at the same moment; and held with
    // all sharing, which only an opening that asks for the file alone still fails.
    for (const std::wstring mode : {L"", L" shared"}) {
        SCOPED_TRACE(mode.empty() ? "held without sharing" : "held with sharing");
        // The second place is emptied as well, so a report found there in the second round was
        // saved in that round.
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), earlier));
        ::DeleteFileW(SecondPlace().c_str());
        ::RemoveDirectoryW(appDataFolder_.c_str());
        test_support::RunningProcess holder(
            L"\"" + test_support::SiblingPath(L"bug_report_file_holder.exe") + L"\" \"" +
            FirstPlace() + L"\"" + mode);
        ASSERT_TRUE(holder.started());
        // The save must not start before the holder has the file open, or it would succeed in the
        // first place and the test would depend on timing.
        ASSERT_TRUE(holder.WaitForOutput("holding", 30000)) << holder.output();

        EXPECT_EQ(Save(Executable(), report), BugReportSaved::InApplicationData);
        EXPECT_EQ(ReadFileBytes(SecondPlace()), report + "\r\n\r\n");
        holder.Finish(0);
        // Read after Finish, because a file held without sharing cannot be opened for reading
        // either. It must still have its earlier bytes, as the refused save may not touch it.
        EXPECT_EQ(ReadFileBytes(FirstPlace()), earlier);
    }
}

TEST_F(BugReportSave, ReadOnlyExecutableFolderSendsTheReportToApplicationData) {
    const std::wstring executable = kFolderTakingNoFiles + L"\\" + name_ + L".exe";
    // The folder really refuses files, also to this user.
    const win::ScopedFileHandle probe(::CreateFileW((kFolderTakingNoFiles + L"\\probe.txt").c_str(),
                                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_FALSE(probe);

    const std::string report = Report("2024-05-07");
    EXPECT_EQ(Save(executable, report), BugReportSaved::InApplicationData);
    EXPECT_EQ(ReadFileBytes(SecondPlace()), report + "\r\n\r\n");
    // A second failure finds the earlier report there and replaces it.
    const std::string again = Report("2024-05-08");
    EXPECT_EQ(Save(executable, again), BugReportSaved::InApplicationData);
    // Both reports have the same crc, so the expectation is the merge of the two and not one
    // appended to the other.
    EXPECT_EQ(ReadFileBytes(SecondPlace()), Merged(report + "\r\n\r\n", again));
}

TEST_F(BugReportSave, BothPlacesUnavailableLosesTheReportWithoutAMessage) {
    // The application-data folder cannot be made: a file stands where it would be.
    ASSERT_TRUE(WriteFileBytes(appDataFolder_, "not a folder"));
    const std::wstring executable = kFolderTakingNoFiles + L"\\" + name_ + L".exe";

    // Installed after the preparations, so it watches the save and the checks that follow it.
    WindowWatch windows;
    ASSERT_TRUE(windows.active());
    EXPECT_EQ(Save(executable, Report("2024-05-07")), BugReportSaved::Lost);
    EXPECT_EQ(windows.created(), 0);
    // The file that stands in the folder's way belongs to somebody else as far as the save can
    // tell, so it must be neither replaced nor changed.
    EXPECT_EQ(ReadFileBytes(appDataFolder_), "not a folder");
}

// With a folder in bugRepFile the save has no other place to try, so a refusal loses the report.
// The executable's folder is the same one that leads to application data when the default name is
// used.
TEST_F(BugReportSave, BugRepFileWithAFolderHasNoSecondPlace) {
    core::BugReportFileSettings withFolder;
    withFolder.bugRepFile = u"logs\\bugreport.txt";
    const std::wstring executable = kFolderTakingNoFiles + L"\\" + name_ + L".exe";
    EXPECT_EQ(Save(executable, Report("2024-05-07"), withFolder), BugReportSaved::Lost);
    EXPECT_FALSE(Exists(appDataFolder_));
}

TEST_F(BugReportSave, AFolderInTheJournalsPlaceStillSavesBesideTheExecutable) {
    ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr));
    const std::wstring journal = FirstPlace() + L"-journal";
    ASSERT_TRUE(::CreateDirectoryW(journal.c_str(), nullptr));
    const std::string earlier = Report("2024-05-01", "$9-$9") + "\r\n\r\n";
    ASSERT_TRUE(WriteFileBytes(FirstPlace(), earlier));
    const std::string report = Report("2024-05-07");
    EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);
    EXPECT_TRUE(ReadFileBytes(FirstPlace()) == Merged(earlier, report));
    EXPECT_FALSE(Exists(SecondPlace()));
    EXPECT_NE(::GetFileAttributesW(journal.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ::RemoveDirectoryW(journal.c_str());
}

// Stands in for the system's file calls and counts the save's steps (every call is one). From
// a chosen step on it behaves as the process killed during that step (a write there does half
// of its work, and nothing after it has any effect), as a call that fails once, or as
// a full disk (from that step on, no write takes a byte beyond the file's end).
class StandInCalls final : public crash::detail::BugReportFileCalls {
public:
    enum class Mode { Run, Stop, FailOnce, DiskFull };
    // Steps count from 0, so the default of -1 matches none of them.
    explicit StandInCalls(Mode mode = Mode::Run, int at = -1) : mode_(mode), at_(at) {}

    // Also counts calls made after a stop or a failure. After a complete run in Mode::Run it is
    // the number of moments at which a sweep can disturb the same save.
    int steps() const { return steps_; }
    // The paths opened, in order.
    const std::vector<std::wstring>& opened() const { return opened_; }

    HANDLE Open(const wchar_t* path, OpenMode mode, DWORD& error) override {
        error = ERROR_WRITE_FAULT;
        if (!Step()) {
            return INVALID_HANDLE_VALUE;
        }
        opened_.emplace_back(path);
        return system_.Open(path, mode, error);
    }
    bool Facts(HANDLE file, const wchar_t* path, crash::detail::FileFacts& facts) override {
        return Step() && system_.Facts(file, path, facts);
    }
    bool CreateFolder(const wchar_t* path) override { return Step() && system_.CreateFolder(path); }
    bool Delete(const wchar_t* path) override { return Step() && system_.Delete(path); }
    bool Size(HANDLE file, std::uint64_t& size) override {
        return Step() && system_.Size(file, size);
    }
    HANDLE CreateMapping(HANDLE file) override {
        return Step() ? system_.CreateMapping(file) : nullptr;
    }
    const std::uint8_t* MapView(HANDLE mapping, std::uint64_t offset, std::size_t size) override {
        return Step() ? system_.MapView(mapping, offset, size) : nullptr;
    }
    bool Read(HANDLE file, std::uint64_t position, void* bytes, DWORD size, DWORD& read) override {
        read = 0;
        return Step() && system_.Read(file, position, bytes, size, read);
    }
    bool Write(HANDLE file, std::uint64_t position, const void* bytes, DWORD size,
               DWORD& written) override {
        written = 0;
        const int step = steps_++;
        if (stopped_ || (mode_ == Mode::Stop && step > at_) ||
            (mode_ == Mode::FailOnce && step == at_)) {
            return false;
        }
        if (mode_ == Mode::Stop && step == at_) {
            stopped_ = true;
            DWORD half = 0;
            system_.Write(file, position, bytes, size / 2, half);
            return false;
        }
        if (mode_ == Mode::DiskFull && step >= at_) {
            std::uint64_t end = 0;
            if (!system_.Size(file, end) || position >= end) {
                return false;
            }
            if (position + size > end) {
                system_.Write(file, position, bytes, static_cast<DWORD>(end - position), written);
                return false;
            }
        }
        return system_.Write(file, position, bytes, size, written);
    }
    bool SetEnd(HANDLE file, std::uint64_t size) override {
        if (!Step()) {
            return false;
        }
        std::uint64_t end = 0;
        if (mode_ == Mode::DiskFull && steps_ > at_ && system_.Size(file, end) && size > end) {
            return false;
        }
        return system_.SetEnd(file, size);
    }
    bool Flush(HANDLE file) override { return Step() && system_.Flush(file); }

private:
    // Whether the step takes place.
    bool Step() {
        const int step = steps_++;
        if (mode_ == Mode::Stop && step >= at_) {
            stopped_ = true;
        }
        return !stopped_ && !(mode_ == Mode::FailOnce && step == at_);
    }

    crash::detail::BugReportFileCalls& system_ = crash::detail::SystemFileCalls();
    Mode mode_;
    int at_;
    int steps_ = 0;
    bool stopped_ = false;
    std::vector<std::wstring> opened_;
};

// Reports of other failures, about 500 bytes each, up to `size` bytes.
std::string OtherReports(std::size_t size, int first) {
    std::string reports;
    for (int i = first; reports.size() < size; ++i) {
        // The body's length varies so that reports do not all begin at regular distances: for i =
        // 9, 9 % 7 * 13 is 26, which gives 226 characters.
        reports += Report("2024-05-01", "$00000000-$" + std::to_string(10000000 + i),
                          "main thread ($1a4):\r\n" + std::string(200 + i % 7 * 13, 's')) +
                   "\r\n\r\n";
    }
    return reports;
}

// The new report's bytes at the end of the merged content: what a save writes after the
// content it keeps.
std::string NewTail(const std::string& content, const std::string& report,
                    const core::BugReportFileSettings& settings = {}) {
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    const core::KeptContent kept = core::ShrinkBugReportContent(bytes, report, settings);
    return Merged(content, report, settings).substr(kept.size);
}

class InterruptedBugReportSave : public BugReportSave {
protected:
    void SetUp() override {
        BugReportSave::SetUp();
        ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr));
    }
    std::wstring Journal() const { return FirstPlace() + L"-journal"; }
    // Whether a journal records a step that the next save completes.
    bool JournalPending() const { return !ReadFileBytes(Journal()).value_or("").empty(); }
    // Whether the journal's header is written whole: the commit.
    bool JournalCommitted() const {
        const std::string journal = ReadFileBytes(Journal()).value_or("");
        crash::detail::JournalHeader header{};
        if (journal.size() < sizeof(header)) {
            return false;
        }
        std::memcpy(&header, journal.data(), sizeof(header));
        return header.magic == crash::detail::kJournalMagic &&
               header.headerCrc == crash::detail::JournalHeaderCrc(header);
    }

    crash::BugReportSaved SaveWith(StandInCalls& calls, const std::string& report,
                                   const core::BugReportFileSettings& settings = {}) {
        return crash::detail::SaveBugReport(calls, U16(Executable()), report, settings);
    }

    struct SweepCase {
        const char* name;
        std::string content;
        core::BugReportFileSettings settings = {};
    };
    static std::vector<SweepCase> SweepCases() {
        const std::string repeat = Report("2024-05-07, 09:10:11:123") + "\r\n\r\n";
        std::string large = repeat;
        for (int i = 0; large.size() < (20u << 20); i += 40000) {
            large += OtherReports(20000000, i);
        }
        // Without a limit a repeat just below the second line between windows (2 MiB each) has
        // the file in front of it checksummed across the first line, and what follows it
        // journalled and moved across the second.
        core::BugReportFileSettings noLimit;
        noLimit.bugRepFileSize = 0;
        return {
            {"about 100 KB, the same failure in its middle",
             OtherReports(49000, 0) + repeat + OtherReports(49000, 500)},
            {"about 100 KB, no repeat", OtherReports(99000, 0)},
            {"over the limit: trimmed", OtherReports(105900, 0)},
            {"over the limit with a repeat: both",
             OtherReports(50000, 0) + repeat + OtherReports(55000, 500)},
            {"20 MB, the same failure at its start", large},
            {"just over 4 MiB without a size limit, the same failure 40 KB below 4 MiB",
             OtherReports((4u << 20) - 40000, 0) + repeat + OtherReports(80000, 20000), noLimit},
            {"empty", ""},
        };
    }

    // Has the same crc as the repeat in the sweep cases, so saving it replaces that older report.
    const std::string report_ = Report("2024-05-08, 10:00:00:000");
    // A later report of another failure, which the save after an interruption adds.
    const std::string next_ = Report("2024-05-09, 11:00:00:000", "$77777777-$66666666");
};

TEST_F(InterruptedBugReportSave, KilledAfterAnyStepLosesOnlyTheNewReport) {
    for (const SweepCase& c : SweepCases()) {
        SCOPED_TRACE(c.name);
        int moments = 0;
        int damaged = 0;
        const std::string done = Merged(c.content, report_, c.settings);
        const std::string appended = c.content + NewTail(c.content, report_, c.settings);
        const std::string nextOnOld = Merged(c.content, next_, c.settings);
        const std::string nextOnDone = Merged(done, next_, c.settings);

        ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        StandInCalls whole;
        ASSERT_EQ(SaveWith(whole, report_, c.settings), BugReportSaved::InFirstPlace);
        ASSERT_TRUE(ReadFileBytes(FirstPlace()) == done);
        for (int at = 0; at <= whole.steps(); ++at) {
            SCOPED_TRACE("stopped at step " + std::to_string(at) + " of " +
                         std::to_string(whole.steps()));
            ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
            StandInCalls stopped(StandInCalls::Mode::Stop, at);
            SaveWith(stopped, report_, c.settings);
            ++moments;
            // Right after the stop the file holds whole reports, unless a journal says what
            // the next save completes.
            const std::optional<std::string> now = ReadFileBytes(FirstPlace());
            ASSERT_TRUE(now.has_value());
            const bool wholeNow = *now == c.content || *now == appended || *now == done;
            const bool pending = JournalPending();
            EXPECT_TRUE(wholeNow || pending);

            // The next save completes what was recorded and adds its own report.
            EXPECT_EQ(Save(Executable(), next_, c.settings), BugReportSaved::InFirstPlace);
            const std::optional<std::string> after = ReadFileBytes(FirstPlace());
            ASSERT_TRUE(after.has_value());
            const bool right = *after == nextOnOld || *after == nextOnDone;
            EXPECT_TRUE(right) << after->size() << " bytes; expected " << nextOnOld.size() << " or "
                               << nextOnDone.size();
            EXPECT_FALSE(Exists(Journal()));
            damaged += (wholeNow || pending) && right ? 0 : 1;
            ::DeleteFileW(Journal().c_str());
        }
        std::printf("%s: stopped at %d moments, %d left the file damaged\n", c.name, moments,
                    damaged);
    }
}

// The number of reports in `file` as the core reads them, from its end; nothing when a report
// is cut off or bytes lie outside every report.
std::optional<std::size_t> WholeReports(std::string_view file) {
    std::size_t count = 0;
    std::size_t next = file.size();
    while (const std::optional<std::size_t> start = core::PreviousReportStart(file, next)) {
        if (core::TerminatedReportEnd(file, *start, next) != next) {
            return std::nullopt;
        }
        next = *start;
        ++count;
    }
    return next == 0 ? std::optional(count) : std::nullopt;
}

TEST_F(InterruptedBugReportSave, TheProgramsNextStartCompletesAnInterruptedSave) {
    // The shipped program beside the file, started again without work, as a user would.
    ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"InsurLauncher.exe").c_str(),
                            Executable().c_str(), FALSE));
    const std::vector<SweepCase> cases = SweepCases();
    for (const SweepCase& c : {cases[0], cases[3]}) {
        SCOPED_TRACE(c.name);
        const std::string done = Merged(c.content, report_);
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        StandInCalls whole;
        ASSERT_EQ(SaveWith(whole, report_), BugReportSaved::InFirstPlace);
        int completed = 0;
        for (int at = 0; at <= whole.steps(); ++at) {
            SCOPED_TRACE("stopped at step " + std::to_string(at));
            ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
            StandInCalls stopped(StandInCalls::Mode::Stop, at);
            SaveWith(stopped, report_);
            // Without a committed journal the stopped save left whole reports, which stay.
            const bool committed = JournalCommitted();
            const std::string expected =
                committed ? done : ReadFileBytes(FirstPlace()).value_or("");
            test_support::RunningProcess program(L"\"" + Executable() + L"\"");
            ASSERT_TRUE(program.started());
            EXPECT_EQ(program.Finish(30000).exitCode, 0u);
            const std::optional<std::string> after = ReadFileBytes(FirstPlace());
            ASSERT_TRUE(after.has_value());
            EXPECT_TRUE(*after == expected) << after->size() << " bytes; committed " << committed;
            EXPECT_EQ(WholeReports(*after), WholeReports(expected));
            EXPECT_NE(WholeReports(*after), std::nullopt);
            EXPECT_FALSE(Exists(Journal()));
            completed += committed;
            ::DeleteFileW(Journal().c_str());
        }
        // Both kinds of moment were met: before the commit and after it.
        EXPECT_GT(completed, 0);
        EXPECT_LT(completed, whole.steps() + 1);
    }
}

TEST_F(InterruptedBugReportSave, AJournalAppliesOnlyToItsOwnFileAsItsSaveLeftIt) {
    const std::string repeat = Report("2024-05-07, 09:10:11:123") + "\r\n\r\n";
    const std::string content = OtherReports(49000, 0) + repeat + OtherReports(49000, 500);
    const std::string done = Merged(content, report_);
    // Edited at the same size where the interrupted save kept the content in place: next to the
    // first byte it changes, and far from it.
    std::string editedNear = content;
    editedNear[content.find(repeat) - 100] ^= 1;
    std::string editedFar = content;
    editedFar[100] ^= 1;
    // Another file of the same content, which the journal is copied beside.
    const std::wstring otherExecutable = folder_.File(L"other") + L"\\" + name_ + L".exe";
    const std::wstring otherFile = folder_.File(L"other\\bugreport.txt");
    ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"other").c_str(), nullptr));
    enum class Change { Edit, ReplaceByCopy, CopyJournalAway };
    struct Case {
        const char* name;
        Change change;
        std::string changedTo;
    };
    const Case cases[] = {
        {"edited next to the first changed byte", Change::Edit, editedNear},
        {"edited far from it", Change::Edit, editedFar},
        {"replaced by another file", Change::Edit, OtherReports(30000, 900)},
        {"replaced by a copy of itself", Change::ReplaceByCopy, content},
        {"journal copied beside another file", Change::CopyJournalAway, content},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopped right after the commit: the file is unchanged, the journal complete.
        int at = 0;
        do {
            ASSERT_TRUE(WriteFileBytes(FirstPlace(), content));
            StandInCalls stopped(StandInCalls::Mode::Stop, at++);
            SaveWith(stopped, report_);
            ASSERT_LT(at, 100);
        } while (!JournalCommitted());
        ASSERT_TRUE(ReadFileBytes(FirstPlace()) == content);
        switch (c.change) {
        case Change::Edit:
            ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.changedTo));
            break;
        case Change::ReplaceByCopy: {
            const std::wstring copy = folder_.File(L"copy.txt");
            ASSERT_TRUE(WriteFileBytes(copy, c.changedTo));
            ASSERT_TRUE(
                ::MoveFileExW(copy.c_str(), FirstPlace().c_str(), MOVEFILE_REPLACE_EXISTING));
            break;
        }
        case Change::CopyJournalAway:
            ASSERT_TRUE(WriteFileBytes(otherFile, content));
            ASSERT_TRUE(::CopyFileW(Journal().c_str(), (otherFile + L"-journal").c_str(), FALSE));
            EXPECT_EQ(crash::SaveBugReport(U16(otherExecutable), next_),
                      BugReportSaved::InFirstPlace);
            EXPECT_TRUE(ReadFileBytes(otherFile) == Merged(content, next_));
            EXPECT_FALSE(Exists(otherFile + L"-journal"));
            // Beside its own file the same journal is still applied.
            EXPECT_EQ(Save(Executable(), next_), BugReportSaved::InFirstPlace);
            EXPECT_TRUE(ReadFileBytes(FirstPlace()) == Merged(done, next_));
            EXPECT_FALSE(Exists(Journal()));
            continue;
        }
        EXPECT_EQ(Save(Executable(), next_), BugReportSaved::InFirstPlace);
        EXPECT_TRUE(ReadFileBytes(FirstPlace()) == Merged(c.changedTo, next_));
        EXPECT_FALSE(Exists(Journal()));
    }
}

TEST_F(InterruptedBugReportSave, AJournalRecordingMoreThanASaveCanWriteIsNotApplied) {
    // Forged beside the file it names, with every check of its own right: only its size is not
    // one a save writes.
    const std::string content = OtherReports(20000, 0);
    struct Case {
        const char* name;
        std::uint64_t growth;
        bool applied;
    };
    const Case cases[] = {
        {"one report longer", 3000, true},
        {"longer than any report", crash::detail::kMaxJournalGrowth + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), content));
        BY_HANDLE_FILE_INFORMATION information{};
        {
            const win::ScopedFileHandle file(::CreateFileW(FirstPlace().c_str(), GENERIC_READ,
                                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                           0, nullptr));
            ASSERT_TRUE(file && ::GetFileInformationByHandle(file.get(), &information));
        }
        const std::string data(static_cast<std::size_t>(c.growth), 'x');
        const auto crcOf = [](std::string_view bytes) {
            core::Crc32 crc;
            crc.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            return crc.Value();
        };
        crash::detail::JournalHeader header{};
        header.magic = crash::detail::kJournalMagic;
        header.position = content.size();
        header.dataSize = data.size();
        header.lowestSize = content.size();
        header.highestSize = content.size() + data.size();
        header.fileIndex =
            std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
        header.volume = information.dwVolumeSerialNumber;
        header.prefixCrc = crcOf(content);
        header.dataCrc = crcOf(data);
        header.headerCrc = crash::detail::JournalHeaderCrc(header);
        ASSERT_TRUE(WriteFileBytes(
            Journal(), std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + data));

        EXPECT_EQ(Save(Executable(), next_), BugReportSaved::InFirstPlace);
        const std::optional<std::string> after = ReadFileBytes(FirstPlace());
        EXPECT_TRUE(after == Merged(c.applied ? content + data : content, next_))
            << (after ? after->size() : 0) << " bytes";
        EXPECT_FALSE(Exists(Journal()));
    }
}

TEST_F(InterruptedBugReportSave, AFailedWriteLeavesTheFileWholeAndTriesTheSecondPlace) {
    for (const SweepCase& c : SweepCases()) {
        SCOPED_TRACE(c.name);
        int moments = 0;
        int damaged = 0;
        const std::string done = Merged(c.content, report_, c.settings);
        // When the file cannot be mapped, the report goes after the content on a line of its own.
        const std::string unmapped =
            c.content + (c.content.empty() ? "" : "\r\n") + report_ + "\r\n\r\n";
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        StandInCalls whole;
        ASSERT_EQ(SaveWith(whole, report_, c.settings), BugReportSaved::InFirstPlace);
        for (const StandInCalls::Mode mode :
             {StandInCalls::Mode::FailOnce, StandInCalls::Mode::DiskFull}) {
            SCOPED_TRACE(mode == StandInCalls::Mode::FailOnce ? "one call fails" : "disk full");
            for (int at = 0; at < whole.steps(); ++at) {
                SCOPED_TRACE("from step " + std::to_string(at));
                ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
                ::DeleteFileW(SecondPlace().c_str());
                StandInCalls failing(mode, at);
                const BugReportSaved saved = SaveWith(failing, report_, c.settings);
                ++moments;
                const std::optional<std::string> now = ReadFileBytes(FirstPlace());
                ASSERT_TRUE(now.has_value());
                bool right = false;
                if (*now == done || *now == unmapped) {
                    right = saved == BugReportSaved::InFirstPlace;
                } else if (*now == c.content) {
                    // Unchanged, so the report goes to the second place, or is lost when that
                    // fails too.
                    const bool triedSecond =
                        std::find(failing.opened().begin(), failing.opened().end(),
                                  L"\\\\?\\" + SecondPlace()) != failing.opened().end() ||
                        std::find(failing.opened().begin(), failing.opened().end(),
                                  SecondPlace()) != failing.opened().end();
                    right =
                        triedSecond && (saved == BugReportSaved::InApplicationData
                                            ? ReadFileBytes(SecondPlace()) == report_ + "\r\n\r\n"
                                            : saved == BugReportSaved::Lost);
                }
                EXPECT_TRUE(right)
                    << "saved " << static_cast<int>(saved) << ", " << now->size()
                    << " bytes; expected " << c.content.size() << " or " << done.size();
                damaged += right ? 0 : 1;
                // Whatever a journal still records, the next save completes.
                EXPECT_EQ(Save(Executable(), next_, c.settings), BugReportSaved::InFirstPlace);
                const std::optional<std::string> after = ReadFileBytes(FirstPlace());
                EXPECT_TRUE(after == Merged(c.content, next_, c.settings) ||
                            after == Merged(done, next_, c.settings) ||
                            after == Merged(unmapped, next_, c.settings));
                ::DeleteFileW(Journal().c_str());
            }
        }
        std::printf("%s: failed at %d moments, %d left the file damaged or the report unsaved\n",
                    c.name, moments, damaged);
    }
}

TEST_F(InterruptedBugReportSave, TerminatedFromOutsideAtAnyMoment) {
    // The real thing, as far as timing allows: a process that saves, terminated a growing time
    // after it starts the save.
    const std::wstring reportFile = folder_.File(L"report.txt");
    ASSERT_TRUE(WriteFileBytes(reportFile, report_));
    const std::wstring eventName = L"InsurSaveChild-" + name_;
    const win::ScopedKernelHandle ready(::CreateEventW(nullptr, FALSE, FALSE, eventName.c_str()));
    ASSERT_TRUE(ready);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const auto microseconds = [&](const LARGE_INTEGER& since) {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return (now.QuadPart - since.QuadPart) * 1000000 / frequency.QuadPart;
    };
    // Starts the child on the content and terminates it `delay` us after it starts the save
    // (or lets it end, with a negative delay); returns how long the save ran.
    const auto run = [&](const SweepCase& c, long long delay) {
        EXPECT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        test_support::RunningProcess child(
            L"\"" + test_support::SiblingPath(L"bug_report_save_child.exe") + L"\" \"" +
            Executable() + L"\" \"" + reportFile + L"\" " + eventName + L" " +
            std::to_wstring(c.settings.bugRepFileSize));
        EXPECT_TRUE(child.started());
        EXPECT_EQ(::WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);
        LARGE_INTEGER start;
        ::QueryPerformanceCounter(&start);
        if (delay >= 0) {
            while (microseconds(start) < delay) {
            }
            ::TerminateProcess(child.process(), 9);
        } else {
            ::WaitForSingleObject(child.process(), 30000);
        }
        const long long ran = microseconds(start);
        child.Finish(30000);
        return ran;
    };

    constexpr int kTrials = 24;
    for (const SweepCase& c : SweepCases()) {
        SCOPED_TRACE(c.name);
        const std::string done = Merged(c.content, report_, c.settings);
        const std::string appended = c.content + NewTail(c.content, report_, c.settings);
        // The moments spread over the time of a whole save, up to the child's end.
        const long long duration = run(c, -1);
        ASSERT_TRUE(ReadFileBytes(FirstPlace()) == done);
        int unchanged = 0;
        int pending = 0;
        int whole = 0;
        int finished = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            const long long delay = duration * trial / kTrials;
            SCOPED_TRACE("terminated after " + std::to_string(delay) + " us");
            run(c, delay);
            const std::optional<std::string> left = ReadFileBytes(FirstPlace());
            ASSERT_TRUE(left.has_value());
            const bool journal = JournalPending();
            unchanged += !journal && *left == c.content;
            whole += !journal && *left == appended && appended != done;
            finished += !journal && *left == done;
            pending += journal;
            EXPECT_TRUE(journal || *left == c.content || *left == appended || *left == done);
            EXPECT_EQ(Save(Executable(), next_, c.settings), BugReportSaved::InFirstPlace);
            const std::optional<std::string> after = ReadFileBytes(FirstPlace());
            EXPECT_TRUE(after == Merged(c.content, next_, c.settings) ||
                        after == Merged(done, next_, c.settings));
            EXPECT_FALSE(Exists(Journal()));
        }
        std::printf("%s: a save of %lld us terminated %d times: %d unchanged, %d pending in the "
                    "journal, %d with the new report beside the old content, %d done\n",
                    c.name, duration, kTrials, unchanged, pending, whole, finished);
    }
}

} // namespace
