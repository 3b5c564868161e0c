#include "core/ui/text_change.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// `before` with the change applied: what a view that replaces only that part ends up holding.
std::u16string Applied(std::u16string_view before, std::u16string_view after,
                       const core::TextChange& change) {
    std::u16string result(before.substr(0, change.start));
    result += after.substr(change.start, change.afterEnd - change.start);
    result += before.substr(change.beforeEnd);
    return result;
}

struct ChangeCase {
    std::u16string before, after;
    std::size_t start, beforeEnd, afterEnd;
};

TEST(TextChange, FindsOnlyThePartBetweenTheCommonStartAndEnd) {
    const ChangeCase cases[] = {
        {u"", u"", 0, 0, 0},
        {u"same", u"same", 4, 4, 4},
        {u"", u"new", 0, 0, 3},
        {u"old", u"", 0, 3, 0},
        {u"head\n>> pending\ntail", u"head\nbody lines\ntail", 5, 15, 15},
        {u"head\n>> pending\ntail", u"head\nlonger body lines\ntail", 5, 15, 22},
        {u"abc", u"abcdef", 3, 3, 6},
        {u"def", u"abcdef", 0, 0, 3},
        // The common start and end overlap: the end is cut where the start stops.
        {u"ab", u"abab", 2, 2, 4},
        {u"aa", u"aaa", 2, 2, 3},
        {u"aaa", u"a", 1, 3, 1},
        {u"a-b", u"a+b", 1, 2, 2},
    };
    for (const ChangeCase& row : cases) {
        SCOPED_TRACE(Narrow(row.before) + " -> " + Narrow(row.after));
        const core::TextChange change = core::ChangeBetween(row.before, row.after);
        EXPECT_EQ(change.start, row.start);
        EXPECT_EQ(change.beforeEnd, row.beforeEnd);
        EXPECT_EQ(change.afterEnd, row.afterEnd);
        EXPECT_EQ(change.None(), row.before == row.after);
        EXPECT_EQ(Applied(row.before, row.after, change), row.after);
    }
}

TEST(TextChange, ApplyingTheChangeGivesTheNewTextForAnyPair) {
    // Few letters, so that common starts and ends and their overlaps are frequent.
    std::mt19937 random(12);
    auto text = [&] {
        std::u16string t(random() % 9, u'a');
        for (char16_t& c : t) {
            c = static_cast<char16_t>(u'a' + random() % 2);
        }
        return t;
    };
    for (int i = 0; i < 5000; ++i) {
        const std::u16string before = text(), after = text();
        SCOPED_TRACE(Narrow(before) + " -> " + Narrow(after));
        const core::TextChange change = core::ChangeBetween(before, after);
        ASSERT_LE(change.start, change.beforeEnd);
        ASSERT_LE(change.start, change.afterEnd);
        ASSERT_LE(change.beforeEnd, before.size());
        ASSERT_LE(change.afterEnd, after.size());
        ASSERT_EQ(before.size() - change.beforeEnd, after.size() - change.afterEnd);
        ASSERT_EQ(Applied(before, after, change), after);
    }
}

TEST(TextChange, APositionFollowsTheTextAroundIt) {
    // "head PENDING tail" became "head BODY-TEXT tail": [5, 12) became [5, 14).
    const core::TextChange change{5, 12, 14};
    const struct {
        std::size_t before, after;
    } cases[] = {
        {0, 0},   // at the start
        {5, 5},   // where the change starts
        {8, 5},   // inside the replaced part
        {12, 14}, // where the part after it starts
        {17, 19}, // at the end
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.before);
        EXPECT_EQ(core::PositionAfter(change, row.before), row.after);
    }
}

TEST(TextChange, FirstLinesEndAfterALineBreak) {
    const struct {
        std::u16string text;
        std::size_t lines, length;
    } cases[] = {
        {u"a\r\nbb\r\nccc", 0, 0},  // nothing asked
        {u"a\r\nbb\r\nccc", 1, 3},  // the first line with its CR LF
        {u"a\r\nbb\r\nccc", 2, 7},  //
        {u"a\r\nbb\r\nccc", 3, 10}, // the last line has no break
        {u"a\r\nbb\r\nccc", 9, 10}, // more lines than the text has
        {u"a\r\nbb\r\n", 2, 7},     // a text that ends in a break
        {u"\r\n\r\nx", 2, 4},       // empty lines count
        {u"", 3, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(Narrow(row.text) + " / " + std::to_string(row.lines));
        EXPECT_EQ(core::FirstLinesLength(row.text, row.lines), row.length);
    }
}

} // namespace
