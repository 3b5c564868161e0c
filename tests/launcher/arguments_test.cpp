#include "launcher/arguments.h"

#include "core/command_line.h"
#include "win/wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
    if (length < size) {
        std::copy_n(g_modulePath.c_str(), length + 1, buffer);
        return static_cast<DWORD>(length);
    }
    const std::size_t copied = g_terminatesWhenCut ? size - 1 : size;
    std::copy_n(g_modulePath.c_str(), copied, buffer);
    if (g_terminatesWhenCut) {
        buffer[size - 1] = L'\0';
    }
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

DWORD WINAPI FailingModuleFileName(HMODULE, LPWSTR, DWORD) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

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
        for (const std::size_t length : {std::size_t{20}, std::size_t{260}, std::size_t{261},
                                         std::size_t{262}, std::size_t{1000},
                                         std::size_t{32767}}) {
            SCOPED_TRACE(testing::Message() << "length " << length << (terminates ? "" : ", unterminated"));
            g_modulePath = LongPath(length);
            g_terminatesWhenCut = terminates;
            EXPECT_EQ(launcher::ModulePath(StandInModuleFileName),
                      win::FromWide(g_modulePath.c_str()));
        }
    }
}

TEST(ModulePath, EmptyWhenTheSystemCannotTell) {
    EXPECT_EQ(launcher::ModulePath(FailingModuleFileName), u"");
}

TEST(ModulePath, TheRealCallGivesTheRunningExecutable) {
    const std::u16string path = launcher::ModulePath();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), u".exe");
    EXPECT_NE(path.find(u'\\'), std::u16string::npos);
}

TEST(Arguments, ReadTheProcessCommandLine) {
    const std::u16string commandLine = win::FromWide(::GetCommandLineW());
    EXPECT_EQ(launcher::ArgumentCount(), core::ArgumentCount(commandLine));
    EXPECT_EQ(launcher::Argument(1), core::Argument(commandLine, 1));
}

} // namespace
