#include "core/launch/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SplitCase {
    std::u16string commandLine;
    std::vector<std::u16string> arguments; // after the program token, as counted
};

TEST(CommandLine, SplitsByThePlatformRule) {
    const std::vector<SplitCase> cases = {
        {u"prog a b c", {u"a", u"b", u"c"}},
        {u"\"C:\\Program Files\\x.exe\" /insur s.exe /S", {u"/insur", u"s.exe", u"/S"}},
        // Quoted and unquoted runs make one argument; both quote characters are dropped.
        {u"prog a\"b c\"d \"e\"f", {u"ab cd", u"ef"}},
        // A lone pair of quotes is skipped, not an empty argument.
        {u"prog a \"\" b", {u"a", u"b"}},
        {u"prog \"\"\"\" a", {u"a"}},
        // Every character from 1 to 32 separates arguments.
        {u"prog a\tb\x01"
         u"c\x1f"
         u"d\re\nf",
         {u"a", u"b", u"c", u"d", u"e", u"f"}},
        // A backslash is ordinary, also in front of a quote.
        {u"prog a\\\"b c\" d", {u"a\\b c", u"d"}},
        {u"prog C:\\dir\\ x", {u"C:\\dir\\", u"x"}},
        // A quoted run without its closing quote runs to the end.
        {u"prog \"a b", {u"a b"}},
        // Counting stops at the first argument that comes out empty.
        {u"prog a \"", {u"a"}},
        {u"prog a \"\"\" b", {u"a", u" b"}}, // the pair goes, the third quote opens a run
        {u"", {}},
        {u"prog", {}},
        {u"   prog   ", {}},
        // The text ends at a NUL, as a C string would.
        {std::u16string(u"prog a\0b", 8), {u"a"}},
        {u"prog a b c d e", {u"a", u"b", u"c", u"d", u"e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.commandLine.begin(), c.commandLine.end()));
        ASSERT_EQ(core::ArgumentCount(c.commandLine), c.arguments.size());
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            EXPECT_EQ(core::Argument(c.commandLine, i + 1), c.arguments[i]) << "argument " << i + 1;
        }
        EXPECT_EQ(core::Argument(c.commandLine, c.arguments.size() + 1), u"");
    }
}

TEST(CommandLine, ArgumentsAfterAnEmptyOneAreEmpty) {
    // A lone quote at the end is an empty argument: nothing after it counts or is returned.
    const std::u16string commandLine = u"prog a \"\"\"";
    EXPECT_EQ(core::ArgumentCount(commandLine), 1u);
    EXPECT_EQ(core::Argument(commandLine, 2), u"");
    EXPECT_EQ(core::Argument(commandLine, 3), u"");
}

TEST(CommandLine, TheProgramTokenMayBeQuotedWithSpaces) {
    const std::u16string commandLine =
        u"\"C:\\My Files\\InsurLauncher.exe\" /insur \"C:\\My Files\\setup.exe\" x";
    EXPECT_EQ(core::ArgumentCount(commandLine), 3u);
    EXPECT_EQ(core::Argument(commandLine, 2), u"C:\\My Files\\setup.exe");
}

} // namespace
