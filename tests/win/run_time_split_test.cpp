// The core tests' model of the C run-time's splitting rule against the system's own
// CommandLineToArgvW, on Microsoft's documented examples and on the companion's command lines.
#include "tests/core/launch/run_time_split.h"

#include "core/launch/companion_command.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> SystemSplit(const std::u16string& line) {
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(win::Wide(line), &count);
    std::vector<std::u16string> split;
    if (arguments == nullptr) {
        ADD_FAILURE() << "CommandLineToArgvW failed: " << ::GetLastError();
        return split;
    }
    for (int i = 0; i < count; ++i) {
        split.push_back(win::FromWide(arguments[i]));
    }
    ::LocalFree(arguments);
    return split;
}

std::string Printable(const std::u16string& text) {
    return testing::PrintToString(std::string(text.begin(), text.end()));
}

TEST(RunTimeSplit, TheModelSplitsAsTheSystemDoes) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> documented; // the program token first
    };
    const std::vector<Case> documented = {
        {u"prog \"a b c\" d e", {u"prog", u"a b c", u"d", u"e"}},
        {u"prog \"ab\\\"c\" \"\\\\\" d", {u"prog", u"ab\"c", u"\\", u"d"}},
        {u"prog a\\\\\\b d\"e f\"g h", {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
        {u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
        {u"prog a\\\\\\\\\"b c\" d e", {u"prog", u"a\\\\b c", u"d", u"e"}},
        {u"prog a\"b\"\" c d", {u"prog", u"ab\"", u"c", u"d"}},
        // The program token takes quotes but no escapes; only blanks and tabs separate.
        {u"\"C:\\a b\\\\\" x\ty\x01z", {u"C:\\a b\\\\", u"x", u"y\x01z"}},
        {u"prog x  ", {u"prog", u"x"}},
        // A line that starts with a blank has an empty program token.
        {u"  x y", {u"", u"x", u"y"}},
        // Quoting that is never closed runs to the end.
        {u"prog \"a b", {u"prog", u"a b"}},
    };
    for (const Case& c : documented) {
        SCOPED_TRACE(Printable(c.line));
        const std::vector<std::u16string> system = SystemSplit(c.line);
        EXPECT_EQ(system, c.documented);
        EXPECT_EQ(test_split::SplitLikeTheRunTime(c.line), system);
    }

    for (const std::u16string value :
         {u"x \\", u"a b\\\\", u"C:\\Program Files\\", u"a\\\\ \\\\", u"\\\\\\", u"a\tb\\",
          u"a\x01 b\x1f\\", u"a\r\nb", u" a", u" ", u""}) {
        const std::u16string line = u"\"C:\\Apps\\ZelvoInsur.exe\" " +
                                    core::ComposeCompanionParameters(u"/insur=" + value, u"/S");
        SCOPED_TRACE(Printable(line));
        EXPECT_EQ(test_split::SplitLikeTheRunTime(line), SystemSplit(line));
    }
}

} // namespace
