#include "core/ui/line_breaks.h"

namespace core {

std::size_t CrLfLength(std::u16string_view text) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            ++i;
            length += 2;
        } else if (text[i] == u'\r' || text[i] == u'\n') {
            length += 2;
        } else {
            ++length;
        }
    }
    return length;
}

std::size_t CopyWithCrLf(std::u16string_view text, char16_t* out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            out[length++] = u'\r';
            out[length++] = u'\n';
        } else {
            out[length++] = text[i];
        }
    }
    return length;
}

void ExpandToCrLf(std::u16string& text) {
    const std::size_t oldLength = text.size();
    const std::size_t newLength = CrLfLength(text);
    if (newLength == oldLength) {
        return;
    }
    text.resize(newLength);
    // Backwards, so that every code unit is read before the growing text overwrites it. A CR LF
    // pair is met at its LF; a CR met on its own had no LF after it.
    std::size_t from = oldLength;
    std::size_t to = newLength;
    while (from > 0) {
        const char16_t unit = text[--from];
        if (unit == u'\n' || unit == u'\r') {
            if (unit == u'\n' && from > 0 && text[from - 1] == u'\r') {
                --from;
            }
            text[--to] = u'\n';
            text[--to] = u'\r';
        } else {
            text[--to] = unit;
        }
    }
}

} // namespace core
