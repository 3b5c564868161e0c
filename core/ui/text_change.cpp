#include "core/ui/text_change.h"

#include <algorithm>

namespace core {

TextChange ChangeBetween(std::u16string_view before, std::u16string_view after) {
    const std::size_t common = std::min(before.size(), after.size());
    std::size_t start = 0;
    while (start < common && before[start] == after[start]) {
        ++start;
    }
    // The common end may not reach into the common start: "ab" to "abab" inserts "ab" at 2.
    std::size_t end = 0;
    while (end < common - start &&
           before[before.size() - 1 - end] == after[after.size() - 1 - end]) {
        ++end;
    }
    return {start, before.size() - end, after.size() - end};
}

std::size_t FirstLinesLength(std::u16string_view text, std::size_t lines) {
    std::size_t end = 0;
    for (; lines > 0 && end < text.size(); --lines) {
        const std::size_t lineEnd = text.find(u'\n', end);
        end = lineEnd == std::u16string_view::npos ? text.size() : lineEnd + 1;
    }
    return end;
}

std::size_t PositionAfter(const TextChange& change, std::size_t position) {
    if (position >= change.beforeEnd) {
        return position - change.beforeEnd + change.afterEnd;
    }
    return std::min(position, change.start);
}

} // namespace core
