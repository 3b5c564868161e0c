#include "core/report/bug_report_path.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

std::u16string First(std::u16string_view executable, std::u16string_view bugRepFile) {
    std::array<char16_t, 64> out;
    out.fill(u'#');
    const std::size_t size = core::FirstBugReportPath(executable, bugRepFile, out);
    if (size > 0) {
        EXPECT_EQ(out[size], u'\0');
    }
    return std::u16string(out.data(), size);
}

TEST(BugReportPath, FirstPlace) {
    struct Case {
        std::u16string executable;
        std::u16string bugRepFile;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {u"C:\\Apps\\InsurLauncher.exe", u"bugreport.txt", u"C:\\Apps\\bugreport.txt"},
        {u"C:\\Apps\\InsurLauncher.exe", u"logs\\bug.txt", u"C:\\Apps\\logs\\bug.txt"},
        {u"C:\\Apps\\InsurLauncher.exe", u"D:\\logs\\bug.txt", u"D:\\logs\\bug.txt"},
        {u"C:\\Apps\\InsurLauncher.exe", u"D:bug.txt", u"D:bug.txt"},
        {u"C:\\Apps\\InsurLauncher.exe", u"\\logs\\bug.txt", u"\\logs\\bug.txt"},
        {u"C:\\Apps\\InsurLauncher.exe", u"\\\\server\\share\\bug.txt",
         u"\\\\server\\share\\bug.txt"},
        {u"\\\\server\\share\\InsurLauncher.exe", u"bugreport.txt",
         u"\\\\server\\share\\bugreport.txt"},
        {u"C:InsurLauncher.exe", u"bugreport.txt", u"C:bugreport.txt"},
        {u"InsurLauncher.exe", u"bugreport.txt", u"bugreport.txt"},
        // The folder ends at the last backslash, as for the companion.
        {u"C:\\a/b\\c/x.exe", u"bugreport.txt", u"C:\\a/b\\bugreport.txt"},
        // Does not fit with its terminating zero.
        {u"C:\\" + std::u16string(47, u'a') + u"\\x.exe", u"bugreport.txt", u""},
        {u"C:\\" + std::u16string(46, u'a') + u"\\x.exe", u"bugreport.txt",
         u"C:\\" + std::u16string(46, u'a') + u"\\bugreport.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.executable) + " | " + Narrow(c.bugRepFile));
        EXPECT_EQ(First(c.executable, c.bugRepFile), c.expected);
    }
}

TEST(BugReportPath, SecondPlace) {
    struct Case {
        std::u16string appData;
        std::u16string executable;
        std::u16string expected;
    };
    const std::u16string roaming = u"C:\\Users\\u\\AppData\\Roaming";
    const std::vector<Case> cases = {
        {roaming, u"C:\\Apps\\InsurLauncher.exe", roaming + u"\\InsurLauncher\\bugreport.txt"},
        {roaming + u"\\", u"C:\\Apps\\InsurLauncher.exe",
         roaming + u"\\InsurLauncher\\bugreport.txt"},
        {roaming, u"C:\\Apps\\my.app.exe", roaming + u"\\my.app\\bugreport.txt"},
        {roaming, u"C:\\Apps\\NoExtension", roaming + u"\\NoExtension\\bugreport.txt"},
        {roaming, u"C:\\Apps\\.exe", roaming + u"\\bugreport.txt"},
        {roaming, u"C:\\Apps\\x.y\\Tool.exe", roaming + u"\\Tool\\bugreport.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.appData) + " | " + Narrow(c.executable));
        std::array<char16_t, 128> out;
        const std::size_t size =
            core::SecondBugReportPath(c.appData, c.executable, u"bugreport.txt", out);
        EXPECT_EQ(std::u16string(out.data(), size), c.expected);
    }
    std::array<char16_t, 20> small;
    EXPECT_EQ(core::SecondBugReportPath(roaming, u"C:\\x.exe", u"bugreport.txt", small), 0u);
}

TEST(BugReportPath, OnlyAPlainFileNameHasASecondPlace) {
    EXPECT_FALSE(core::BugRepFileHasFolder(u"bugreport.txt"));
    EXPECT_TRUE(core::BugRepFileHasFolder(u"logs\\bugreport.txt"));
    EXPECT_TRUE(core::BugRepFileHasFolder(u"logs/bugreport.txt"));
    EXPECT_TRUE(core::BugRepFileHasFolder(u"D:bugreport.txt"));
    EXPECT_TRUE(core::BugRepFileHasFolder(u"\\bugreport.txt"));
}

TEST(BugReportPath, LongPathsTakeTheExtendedLengthForm) {
    const std::u16string deep = u"\\" + std::u16string(300, u'd') + u"\\bugreport.txt";
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"a drive path of 260 characters or more", u"C:" + deep, u"\\\\?\\C:" + deep},
        {"a share path", u"\\\\server\\share" + deep, u"\\\\?\\UNC\\server\\share" + deep},
        {"shorter than 260 stays", u"C:\\Apps\\bugreport.txt", u"C:\\Apps\\bugreport.txt"},
        {"259 characters stay", u"C:\\" + std::u16string(256, u'x'),
         u"C:\\" + std::u16string(256, u'x')},
        {"260 characters change", u"C:\\" + std::u16string(257, u'x'),
         u"\\\\?\\C:\\" + std::u16string(257, u'x')},
        {"already extended", u"\\\\?\\C:" + deep, u"\\\\?\\C:" + deep},
        {"a device path stays", u"\\\\.\\C:" + deep, u"\\\\.\\C:" + deep},
        {"relative to the drive stays", u"C:" + std::u16string(300, u'r'),
         u"C:" + std::u16string(300, u'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char16_t> buffer(c.path.begin(), c.path.end());
        buffer.resize(1000, u'#');
        buffer[c.path.size()] = u'\0';
        const std::size_t length = core::ExtendLongPath(buffer, c.path.size());
        EXPECT_EQ(std::u16string(buffer.data(), length), c.expected);
        EXPECT_EQ(buffer[length], u'\0');
    }
    // Without room for the longer form the path stays as it is.
    std::u16string path = u"C:" + deep;
    std::vector<char16_t> exact(path.begin(), path.end());
    exact.push_back(u'\0');
    EXPECT_EQ(core::ExtendLongPath(exact, path.size()), path.size());
    EXPECT_EQ(std::u16string(exact.data(), path.size()), path);
}

} // namespace
