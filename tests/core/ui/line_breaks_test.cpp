#include "core/ui/line_breaks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::u16string text;
    std::u16string expected;
};

const Case kCases[] = {
    {u"", u""},
    {u"no break", u"no break"},
    {u"a\r\nb\r\n", u"a\r\nb\r\n"},
    {u"a\nb", u"a\r\nb"},
    {u"a\rb", u"a\r\nb"},
    {u"\n\n", u"\r\n\r\n"},
    {u"\r\r\n", u"\r\n\r\n"},
    {u"\n\r", u"\r\n\r\n"},
    {u"mixed\r\nlines\nand\rends\n", u"mixed\r\nlines\r\nand\r\nends\r\n"},
};

TEST(LineBreaks, EveryLoneCrOrLfBecomesCrLf) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        EXPECT_EQ(core::CrLfLength(row.text), row.expected.size());

        std::vector<char16_t> copy(row.expected.size() + 1, u'#');
        ASSERT_EQ(core::CopyWithCrLf(row.text, copy.data()), row.expected.size());
        EXPECT_EQ(std::u16string(copy.data(), row.expected.size()), row.expected);
        EXPECT_EQ(copy.back(), u'#') << "wrote past the computed length";

        std::u16string inPlace = row.text;
        core::ExpandToCrLf(inPlace);
        EXPECT_EQ(inPlace, row.expected);
    }
}

TEST(LineBreaks, ExpandingInPlaceStaysInTheReservedBuffer) {
    std::u16string text;
    text.reserve(256);
    text = u"header\nsection\n>> pending\n";
    const char16_t* const buffer = text.data();
    core::ExpandToCrLf(text);
    EXPECT_EQ(text, u"header\r\nsection\r\n>> pending\r\n");
    EXPECT_EQ(text.data(), buffer);
}

} // namespace
