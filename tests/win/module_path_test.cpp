#include "win/module_path.h"

#include "win/wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::wstring g_modulePath;
bool g_terminatesWhenCut = true;
int g_calls = 0;

// Behaves as GetModuleFileNameW does when the buffer is too small: it fills the buffer, returns
// its size and sets ERROR_INSUFFICIENT_BUFFER. Windows since Vista ends the cut text with a NUL
// in the last place; Windows XP and Wine leave it unterminated.
DWORD WINAPI StandInModuleFileName(HMODULE, LPWSTR buffer, DWORD size) {
    ++g_calls;
    const std::size_t length = g_modulePath.size();
    // Strictly less, since the NUL needs a place too: 259 characters fit a buffer of 260, but 260
    // characters are cut.
    if (length < size) {
        std::copy_n(g_modulePath.c_str(), length + 1, buffer);
        return static_cast<DWORD>(length);
    }
    // For a size of 260 this copies 259 characters and leaves the last place for the NUL, or
    // copies all 260 and leaves none. The size must be at least 1.
    const std::size_t copied = g_terminatesWhenCut ? size - 1 : size;
    std::copy_n(g_modulePath.c_str(), copied, buffer);
    if (g_terminatesWhenCut) {
        buffer[size - 1] = L'\0';
    }
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// Fails with an error other than ERROR_INSUFFICIENT_BUFFER and leaves the buffer untouched, so a
// larger buffer would not help.
DWORD WINAPI FailingModuleFileName(HMODULE, LPWSTR, DWORD) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

// Gives a path of exactly `length` characters, 16 of them for the file name with its backslash.
// For 20 the loop reaches "C:\folder\", the resize cuts it to "C:\f" and the result is
// "C:\f\Launcher123.exe". Shorter lengths leave no room for a folder.
std::wstring LongPath(std::size_t length) {
    std::wstring path = L"C:\\";
    while (path.size() < length - 16) {
        path += L"folder\\";
    }
    path.resize(length - 16, L'x');
    path += L"\\Launcher123.exe";
    return path;
}

TEST(ModulePath, ReadsThePathWhateverItsLength) {
    for (const bool terminates : {true, false}) {
        // 260 to 262 lie just beyond what a buffer of MAX_PATH (260) holds with its NUL; 32767 is
        // about the longest path Windows handles.
        for (const std::size_t length : {std::size_t{20}, std::size_t{260}, std::size_t{261},
                                         std::size_t{262}, std::size_t{1000}, std::size_t{32767}}) {
            SCOPED_TRACE(testing::Message()
                         << "length " << length << (terminates ? "" : ", unterminated"));
            g_modulePath = LongPath(length);
            g_terminatesWhenCut = terminates;
            EXPECT_EQ(win::ModulePath(StandInModuleFileName), win::FromWide(g_modulePath.c_str()));
        }
    }
}

TEST(ModulePath, EmptyWhenTheSystemCannotTell) {
    EXPECT_EQ(win::ModulePath(FailingModuleFileName), u"");
}

TEST(ModulePath, TheRealCallGivesTheRunningExecutable) {
    const std::u16string path = win::ModulePath();
    // Guards the subtraction below, which would wrap around for a shorter path.
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), u".exe");
    EXPECT_NE(path.find(u'\\'), std::u16string::npos);
}

TEST(ExtendedLengthPath, PrefixesOnlyLongDriveAndSharePaths) {
    const std::u16string folders = win::FromWide(LongPath(300).c_str()).substr(3); // no "C:\"
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string expected;
    };
    // The limit counts the NUL: 3 + 256 = 259 characters stay as they are, 3 + 257 = 260 get the
    // prefix. A share path swaps its two leading backslashes for the UNC form. The last four rows
    // are long as well, yet must come back unchanged.
    const Case cases[] = {
        {"short drive path", u"C:\\games\\InsurLauncher.exe", u"C:\\games\\InsurLauncher.exe"},
        {"259 characters", u"C:\\" + folders.substr(0, 256), u"C:\\" + folders.substr(0, 256)},
        {"260 characters", u"C:\\" + folders.substr(0, 257),
         u"\\\\?\\C:\\" + folders.substr(0, 257)},
        {"long drive path", u"d:\\" + folders, u"\\\\?\\d:\\" + folders},
        {"long share path", u"\\\\server\\share\\" + folders,
         u"\\\\?\\UNC\\server\\share\\" + folders},
        {"already extended", u"\\\\?\\C:\\" + folders, u"\\\\?\\C:\\" + folders},
        {"device path", u"\\\\.\\C:\\" + folders, u"\\\\.\\C:\\" + folders},
        {"relative path", u"games\\" + folders, u"games\\" + folders},
        {"drive-relative path", u"C:" + folders, u"C:" + folders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win::ExtendedLengthPath(c.path), c.expected);
    }
}

TEST(ExtendedLengthPath, OpensAFileBeyondMaxPath) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring unique =
        std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(::GetTickCount());
    std::u16string path =
        win::FromWide(temp) + u"module_path_test_" + win::FromWide(unique.c_str());
    // Kept from the outermost folder inwards, so that the cleanup can walk it backwards.
    std::vector<std::u16string> folders{path};
    ASSERT_TRUE(::CreateDirectoryW(win::Wide(path), nullptr));
    // CreateDirectoryW makes only the last folder of a path, so each level of 24 characters is
    // created in turn until the path is well past MAX_PATH.
    while (path.size() < 300) {
        path += u"\\folder_with_a_long_name";
        folders.push_back(path);
        ASSERT_TRUE(::CreateDirectoryW(win::Wide(win::ExtendedLengthPath(path)), nullptr));
    }
    const std::u16string file = win::ExtendedLengthPath(path + u"\\file.txt");
    const HANDLE created = ::CreateFileW(win::Wide(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    // Not an ASSERT, so that the folders are still removed when the file cannot be created.
    EXPECT_NE(created, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (created != INVALID_HANDLE_VALUE) {
        ::CloseHandle(created);
        EXPECT_TRUE(::DeleteFileW(win::Wide(file)));
    }
    // Innermost first, as RemoveDirectoryW removes only empty folders.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        ::RemoveDirectoryW(win::Wide(win::ExtendedLengthPath(*folder)));
    }
}

} // namespace
