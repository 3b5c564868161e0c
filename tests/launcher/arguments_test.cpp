// The launcher's argument functions read the process's real command line: a child started with a
// known command line (CreateProcessW, so nothing re-quotes it) writes what they give.
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> LinesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(Arguments, AreReadFromTheProcessCommandLine) {
    const std::wstring child = L"\"" + test_support::SiblingPath(L"arguments_child.exe") + L"\"";
    const struct {
        const wchar_t* arguments;          // after the program token
        std::vector<std::string> expected; // the count, then arguments 1 to 5
    } cases[] = {
        {L" /insur \"C:\\My Files\\setup.exe\" /S",
         {"3", "<1>/insur", "<2>C:\\My Files\\setup.exe", "<3>/S", "<4>", "<5>"}},
        // A pair of quotes alone is skipped, so the next argument takes its place.
        {L" /insur x \"\" y", {"3", "<1>/insur", "<2>x", "<3>y", "<4>", "<5>"}},
        // Quoted and unquoted runs in one argument; a backslash is an ordinary character.
        {L" a\"b c\"d e\\\"f g\"", {"2", "<1>ab cd", "<2>e\\f g", "<3>", "<4>", "<5>"}},
        {L" \u00e9t\u00e9 \u4e2d", {"2", "<1>\u00e9t\u00e9", "<2>\u4e2d", "<3>", "<4>", "<5>"}},
        {L"", {"0", "<1>", "<2>", "<3>", "<4>", "<5>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::ToUtf8(c.arguments));
        const test_support::RunResult result = test_support::RunCommandLine(child + c.arguments);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_EQ(LinesOf(result.output), c.expected) << result.output;
    }
}

} // namespace
