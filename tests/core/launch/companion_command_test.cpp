#include "core/launch/companion_command.h"

#include "core/launch/command_line.h"
#include "tests/core/launch/run_time_split.h"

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
        // A value with a blank would split into several arguments; quoted up to its last
        // blank, it stays one.
        {u"/insur=x /writeregWow6432Node=1", u"/S",
         u"/insur=\"x \"/writeregWow6432Node=1 /S" + tail},
        {u"/insur=a\tb", u"/S", u"/insur=\"a\t\"b /S" + tail},
        {u"/insur=a\x01", u"/S", u"/insur=\"a\x01\" /S" + tail},
        {u"/insur=C:\\Program Files\\", u"/S", u"/insur=\"C:\\Program \"Files\\ /S" + tail},
        {u"/insur=C:\\dir\\", u"/S", u"/insur=C:\\dir\\ /S" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.insurSwitch.begin(), c.insurSwitch.end()));
        EXPECT_EQ(core::ComposeCompanionParameters(c.insurSwitch, c.extra), c.expected);
    }
}

// The companion may split its command line by the launcher's rule or by the C run-time's; under
// both, the value is argument 1 whole and the switches after it are unchanged.
TEST(CompanionCommand, TheValueReadsTheSameUnderBothSplittingRules) {
    const std::vector<std::u16string> values = {
        u"x \\",                     // a blank and a trailing backslash
        u"a b\\\\",                  // two trailing backslashes
        u"C:\\Program Files\\",      // a folder's path
        u"a\\ b",                    // a backslash in front of the last blank
        u"a\\\\ \\\\",               // backslashes on both sides of it
        u"\\ ",                      // a value that ends in a backslash and a blank
        u"\\\\\\",                   // backslashes alone
        u"\\ \\",                    // and with a blank between them
        u"a\tb\\",                   // a tab, which both rules take for a separator
        u"a\x01 b\x1f\\",            // other codes below 32: separators for the launcher only
        u"a\r\nb",                   // a line break
        u" a",                       // a leading blank
        u"a ",                       // a trailing one
        u" ",                        // a blank alone
        u"",                         // an empty value
        u"x /writeregWow6432Node=1", // a switch inside the value
        u"plain\\",                  // no blank: passed as it is
    };
    const std::u16string program = u"\"C:\\Apps\\ZelvoInsur.exe\" ";
    for (const std::u16string& value : values) {
        SCOPED_TRACE(::testing::PrintToString(std::string(value.begin(), value.end())));
        const std::u16string line =
            program + core::ComposeCompanionParameters(u"/insur=" + value, u"/S");
        const std::vector<std::u16string> expected = {u"/insur=" + value, u"/S",
                                                      u"/regkeynameinsur=Zelvo Data Recovery",
                                                      u"/writeregWow6432Node=0"};

        std::vector<std::u16string> launcherRule;
        for (std::size_t i = 1; i <= core::ArgumentCount(line); ++i) {
            launcherRule.push_back(core::Argument(line, i));
        }
        EXPECT_EQ(launcherRule, expected);

        std::vector<std::u16string> runTimeRule = test_split::SplitLikeTheRunTime(line);
        ASSERT_FALSE(runTimeRule.empty());
        EXPECT_EQ(runTimeRule.front(), u"C:\\Apps\\ZelvoInsur.exe");
        runTimeRule.erase(runTimeRule.begin());
        EXPECT_EQ(runTimeRule, expected);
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
