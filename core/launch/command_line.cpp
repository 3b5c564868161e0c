#include "core/launch/command_line.h"

namespace core {
namespace {

constexpr char16_t kQuote = u'"';

// The text ends at its length or at a NUL, whichever comes first, as a C string would.
bool AtEnd(std::u16string_view text, std::size_t pos) {
    return pos >= text.size() || text[pos] == u'\0';
}

// Takes the argument that starts at `pos` and moves `pos` past it. There is no escape
// character: a backslash is ordinary, also in front of a quote.
std::u16string NextArgument(std::u16string_view text, std::size_t& pos) {
    for (;;) {
        while (!AtEnd(text, pos) && text[pos] <= u' ') {
            ++pos;
        }
        if (!AtEnd(text, pos + 1) && text[pos] == kQuote && text[pos + 1] == kQuote) {
            pos += 2;
        } else {
            break;
        }
    }

    std::u16string argument;
    while (!AtEnd(text, pos) && text[pos] > u' ') {
        if (text[pos] == kQuote) {
            ++pos;
            while (!AtEnd(text, pos) && text[pos] != kQuote) {
                argument += text[pos++];
            }
            if (!AtEnd(text, pos)) {
                ++pos;
            }
        } else {
            argument += text[pos++];
        }
    }
    return argument;
}

} // namespace

std::size_t ArgumentCount(std::u16string_view commandLine) {
    std::size_t pos = 0;
    NextArgument(commandLine, pos);
    std::size_t count = 0;
    while (!NextArgument(commandLine, pos).empty()) {
        ++count;
    }
    return count;
}

std::u16string Argument(std::u16string_view commandLine, std::size_t index) {
    std::size_t pos = 0;
    std::u16string argument = NextArgument(commandLine, pos);
    while (index > 0 && !argument.empty()) {
        argument = NextArgument(commandLine, pos);
        --index;
    }
    return index == 0 ? argument : std::u16string();
}

} // namespace core
