#include "core/launch/companion_command.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CompanionCommand, FallbackOnlyForAnEmptyOrBlankSwitch) {
    EXPECT_EQ(core::SwitchOrFallback(u""), u"/insur=other");
    EXPECT_EQ(core::SwitchOrFallback(u" \t\x01 "), u"/insur=other");
    // A tag with an empty value is passed on, not replaced.
    EXPECT_EQ(core::SwitchOrFallback(u"/insur="), u"/insur=");
    EXPECT_EQ(core::SwitchOrFallback(u"/insur=abc"), u"/insur=abc");
}

TEST(CompanionCommand, Parameters) {
    const std::u16string tail = u" /regkeynameinsur=\"Zelvo Data Recovery\" /writeregWow6432Node=0";
    struct Case {
        std::u16string insurSwitch;
        std::u16string extra;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {u"/insur=abc", u"/S", u"/insur=abc /S" + tail},
        {u"/insur=other", u"/S", u"/insur=other /S" + tail},
        {u"/insur=", u"x", u"/insur= x" + tail},
        // The extra argument is the caller's own and stays verbatim, spaces included.
        {u"/insur=abc", u"a b", u"/insur=abc a b" + tail},
        // A value with a blank would split into several arguments; quoted, it stays one.
        {u"/insur=x /writeregWow6432Node=1", u"/S",
         u"/insur=\"x /writeregWow6432Node=1\" /S" + tail},
        {u"/insur=a\tb", u"/S", u"/insur=\"a\tb\" /S" + tail},
        {u"/insur=a\x01", u"/S", u"/insur=\"a\x01\" /S" + tail},
        {u"/insur=C:\\dir\\", u"/S", u"/insur=C:\\dir\\ /S" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.insurSwitch.begin(), c.insurSwitch.end()));
        EXPECT_EQ(core::ComposeCompanionParameters(c.insurSwitch, c.extra), c.expected);
    }
}

TEST(CompanionCommand, PathIsTheModulesFolderAndTheCompanionsName) {
    struct Case {
        std::u16string modulePath;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {u"C:\\Apps\\InsurLauncher.exe", u"C:\\Apps\\ZelvoInsur.exe"},
        {u"C:InsurLauncher.exe", u"C:ZelvoInsur.exe"},
        {u"\\\\server\\share\\a b\\x.exe", u"\\\\server\\share\\a b\\ZelvoInsur.exe"},
        {u"InsurLauncher.exe", u"ZelvoInsur.exe"},
        {u"", u"ZelvoInsur.exe"},
        {u"C:\\a/b\\c/x.exe", u"C:\\a/b\\ZelvoInsur.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.modulePath.begin(), c.modulePath.end()));
        EXPECT_EQ(core::ComposeCompanionPath(c.modulePath), c.expected);
    }
}

TEST(CompanionCommand, ACommandLineFitsOnlyUpToTheSystemsLimit) {
    // 22 characters, 25 with its quotes and the blank after it.
    const std::u16string file = u"C:\\Apps\\ZelvoInsur.exe";
    EXPECT_EQ(core::ShellCommandLineLength(file, u"/S"), 27u);
    struct Case {
        const char* name;
        std::u16string file;
        std::size_t parametersLength;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"short", file, 100, true},
        {"exactly at the limit", file, 32766 - 25, true},
        {"one more", file, 32766 - 25 + 1, false},
        {"far beyond", file, 40000, false},
        {"a longer path leaves less room", file + u"x", 32766 - 25, false},
        {"no parameters", file, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::ShellCommandLineFits(c.file, std::u16string(c.parametersLength, u'p')),
                  c.fits);
    }
}

} // namespace
