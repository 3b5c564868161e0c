// The tests' model of how a program that splits its command line by the C run-time's rule
// (CommandLineToArgvW) reads it, from Microsoft's description of that function and of the C
// run-time's parsing: arguments end at a blank or tab outside quotes; the program token takes
// quotes but no escapes; elsewhere 2n backslashes before a quote give n backslashes and the
// quote opens or closes quoting, 2n+1 give n backslashes and a literal quote, backslashes before
// anything else are literal, and inside quotes a doubled quote is one literal quote that also
// ends quoting. The Windows tests hold it against the system's own function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_split {

// The program token and every argument; a line that starts with a blank or tab has an empty
// program token.
inline std::vector<std::u16string> SplitLikeTheRunTime(std::u16string_view line) {
    auto isBlank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::vector<std::u16string> arguments;
    std::size_t pos = 0;

    std::u16string program;
    for (bool quoted = false; pos < line.size() && (quoted || !isBlank(line[pos])); ++pos) {
        if (line[pos] == u'"') {
            quoted = !quoted;
        } else {
            program += line[pos];
        }
    }
    arguments.push_back(program);

    for (;;) {
        while (pos < line.size() && isBlank(line[pos])) {
            ++pos;
        }
        if (pos == line.size()) {
            return arguments;
        }
        std::u16string argument;
        bool quoted = false;
        while (pos < line.size() && (quoted || !isBlank(line[pos]))) {
            std::size_t backslashes = 0;
            while (pos < line.size() && line[pos] == u'\\') {
                ++backslashes;
                ++pos;
            }
            if (pos == line.size() || line[pos] != u'"') {
                argument.append(backslashes, u'\\');
                if (backslashes == 0) {
                    argument += line[pos++];
                }
                continue;
            }
            argument.append(backslashes / 2, u'\\');
            if (backslashes % 2 == 1) {
                argument += u'"';
            } else if (quoted && pos + 1 < line.size() && line[pos + 1] == u'"') {
                argument += u'"';
                quoted = false;
                ++pos;
            } else {
                quoted = !quoted;
            }
            ++pos;
        }
        arguments.push_back(argument);
    }
}

} // namespace test_split
