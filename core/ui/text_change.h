// The part of a text that changed between two versions, for a view that replaces only that
// part instead of setting the whole text again. Portable: no Win32 here.
#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// Between the longest common start and the longest common end of `before` and `after`, which
// do not overlap: [start, beforeEnd) of `before` became [start, afterEnd) of `after`.
struct TextChange {
    std::size_t start = 0;
    std::size_t beforeEnd = 0;
    std::size_t afterEnd = 0;

    bool None() const { return start == beforeEnd && start == afterEnd; }
};

TextChange ChangeBetween(std::u16string_view before, std::u16string_view after);

// Where a position of `before` (a caret, a selection's end) lies in `after`: one after the
// changed part moves with the text after it, one inside it goes to the part's start.
std::size_t PositionAfter(const TextChange& change, std::size_t position);

// The length of the first `lines` lines of `text`, each with its line break: a start of it to
// show now, the rest later.
std::size_t FirstLinesLength(std::u16string_view text, std::size_t lines);

} // namespace core
