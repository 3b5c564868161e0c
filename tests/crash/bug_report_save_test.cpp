#include "crash/bug_report_save.h"

#include "core/bug_report_file.h"
#include "core/bug_report_format.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using crash::BugReportSaved;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

std::u16string U16(const std::wstring& text) {
    return {text.begin(), text.end()};
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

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
    std::vector<std::uint8_t> buffer(core::MergeCapacity(content.size(), report.size()));
    std::copy(content.begin(), content.end(), buffer.begin());
    const auto size = core::MergeBugReport(buffer, content.size(), report, settings);
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size.value()));
}

// Counts the windows this thread creates while it lives, and stops them from being created, so
// a message box could neither go unnoticed nor block the test.
class WindowWatch {
public:
    WindowWatch() {
        created_ = 0;
        hook_ = ::SetWindowsHookExW(WH_CBT, &WindowWatch::Hook, nullptr, ::GetCurrentThreadId());
    }
    ~WindowWatch() { ::UnhookWindowsHookEx(hook_); }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    bool active() const { return hook_ != nullptr; }
    int created() const { return created_; }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_CREATEWND) {
            ++created_;
            return 1;
        }
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline int created_ = 0;
    HHOOK hook_;
};

// A folder that exists but takes no files whatever the user's rights: the system's process
// information folder, which Wine shows on its Z: drive. Tests run as root, so a folder without
// write permission would not stop anything.
const std::wstring kFolderTakingNoFiles = L"Z:\\proc";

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
        ASSERT_FALSE(Exists(appDataFolder_));
    }

    void TearDown() override {
        ::DeleteFileW((appDataFolder_ + L"\\bugreport.txt").c_str());
        ::RemoveDirectoryW(appDataFolder_.c_str());
        ::DeleteFileW(appDataFolder_.c_str());
    }

    // The executable's path, in a folder that does not exist yet.
    std::wstring Executable() const { return folder_.File(L"app") + L"\\" + name_ + L".exe"; }
    std::wstring FirstPlace() const { return folder_.File(L"app") + L"\\bugreport.txt"; }
    std::wstring SecondPlace() const { return appDataFolder_ + L"\\bugreport.txt"; }

    BugReportSaved Save(const std::wstring& executable, const std::string& report,
                        const core::BugReportFileSettings& settings = {}) {
        return crash::SaveBugReport(U16(executable), report, settings);
    }

    test_support::TempFolder folder_;
    std::wstring name_;
    std::wstring appDataFolder_;
    static inline int counter_ = 0;
};

TEST_F(BugReportSave, FirstReportIsCreatedBesideTheExecutable) {
    const std::string report = Report("2024-05-07, 09:10:11:123");
    EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);
    // UTF-8 exactly as given, no byte-order mark, one blank line after the report.
    EXPECT_EQ(ReadFileBytes(FirstPlace()), report + "\r\n\r\n");
    EXPECT_FALSE(Exists(appDataFolder_));
}

TEST_F(BugReportSave, AnExecutableDeepInAFolderTreeGetsItsReportBesideIt) {
    // Folders of 100 characters each, so that the report's path is well over 260 characters.
    std::wstring folder = folder_.File(L"app");
    for (int i = 0; i < 3; ++i) {
        folder += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
    }
    const std::string report = Report("2024-05-07, 09:10:11:123");
    EXPECT_EQ(Save(folder + L"\\" + name_ + L".exe", report), BugReportSaved::InFirstPlace);
    EXPECT_EQ(ReadFileBytes(L"\\\\?\\" + folder + L"\\bugreport.txt"), report + "\r\n\r\n");
    EXPECT_FALSE(Exists(appDataFolder_));
}

TEST_F(BugReportSave, ExistingFilesAreChangedInPlaceAndCutAfterTheNewContent) {
    const std::string report = Report("2024-05-08, 10:00:00:000");
    std::string filler;
    for (int i = 0; filler.size() < 60000; ++i) {
        filler += Report("2024-05-01", "$00000000-$" + std::to_string(10000000 + i)) + "\r\n\r\n";
    }
    const std::string repeat = Report("2024-05-07, 09:10:11:123") + "\r\n\r\n";
    std::string overLimit = filler + repeat + filler;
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
        ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr) ||
                    ::GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), c.content));
        EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);
        const std::optional<std::string> saved = ReadFileBytes(FirstPlace());
        ASSERT_TRUE(saved.has_value());
        const std::string expected = Merged(c.content, report);
        EXPECT_EQ(saved->size(), expected.size());
        EXPECT_TRUE(*saved == expected);
    }
}

TEST_F(BugReportSave, FileTooLargeToMapGetsTheReportAfterItsContent) {
    // 4 GiB and 10 bytes, sparse: beyond what a 32-bit process can map, and beyond what a 32-bit
    // size can count.
    ASSERT_TRUE(::CreateDirectoryW(folder_.File(L"app").c_str(), nullptr));
    const LONGLONG size = (LONGLONG{1} << 32) + 10;
    {
        const win::ScopedFileHandle file(::CreateFileW(FirstPlace().c_str(), GENERIC_WRITE, 0,
                                                       nullptr, CREATE_ALWAYS,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        LARGE_INTEGER end;
        end.QuadPart = size;
        ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(file.get()));
    }
    const std::string report = Report("2024-05-07");
    EXPECT_EQ(Save(Executable(), report), BugReportSaved::InFirstPlace);

    const std::string tail = "\r\n" + report + "\r\n\r\n";
    const win::ScopedFileHandle file(::CreateFileW(FirstPlace().c_str(), GENERIC_READ, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    LARGE_INTEGER saved;
    ASSERT_TRUE(::GetFileSizeEx(file.get(), &saved));
    EXPECT_EQ(saved.QuadPart, size + static_cast<LONGLONG>(tail.size()));
    LARGE_INTEGER at;
    at.QuadPart = size - 2;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    std::string bytes(tail.size() + 2, '#');
    DWORD read = 0;
    ASSERT_TRUE(::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read,
                           nullptr));
    EXPECT_EQ(bytes, std::string(2, '\0') + tail);
}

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
        ASSERT_TRUE(WriteFileBytes(FirstPlace(), earlier));
        ::DeleteFileW(SecondPlace().c_str());
        ::RemoveDirectoryW(appDataFolder_.c_str());
        test_support::RunningProcess holder(
            L"\"" + test_support::SiblingPath(L"bug_report_file_holder.exe") + L"\" \"" +
            FirstPlace() + L"\"" + mode);
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(holder.WaitForOutput("holding", 30000)) << holder.output();

        EXPECT_EQ(Save(Executable(), report), BugReportSaved::InApplicationData);
        EXPECT_EQ(ReadFileBytes(SecondPlace()), report + "\r\n\r\n");
        holder.Finish(0);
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
    EXPECT_EQ(ReadFileBytes(SecondPlace()), Merged(report + "\r\n\r\n", again));
}

TEST_F(BugReportSave, BothPlacesUnavailableLosesTheReportWithoutAMessage) {
    // The application-data folder cannot be made: a file stands where it would be.
    ASSERT_TRUE(WriteFileBytes(appDataFolder_, "not a folder"));
    const std::wstring executable = kFolderTakingNoFiles + L"\\" + name_ + L".exe";

    WindowWatch windows;
    ASSERT_TRUE(windows.active());
    EXPECT_EQ(Save(executable, Report("2024-05-07")), BugReportSaved::Lost);
    EXPECT_EQ(windows.created(), 0);
    EXPECT_EQ(ReadFileBytes(appDataFolder_), "not a folder");
}

TEST_F(BugReportSave, BugRepFileWithAFolderHasNoSecondPlace) {
    core::BugReportFileSettings withFolder;
    withFolder.bugRepFile = u"logs\\bugreport.txt";
    const std::wstring executable = kFolderTakingNoFiles + L"\\" + name_ + L".exe";
    EXPECT_EQ(Save(executable, Report("2024-05-07"), withFolder), BugReportSaved::Lost);
    EXPECT_FALSE(Exists(appDataFolder_));
}

} // namespace
