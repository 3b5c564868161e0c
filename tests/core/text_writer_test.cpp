#include "core/text_writer.h"

#include "tests/core/written_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using core::TextWriter;
using test_text::Written;

TEST(TextWriter, CutsAtWholeCharactersAndRemembersIt) {
    std::array<char, 5> buffer{};
    TextWriter out(buffer);
    out.Append("ab");
    out.AppendUtf16(u"\u00e9\u00e9"); // two bytes each: the second does not fit
    EXPECT_EQ(out.View(), "ab\xc3\xa9");
    EXPECT_TRUE(out.Truncated());

    std::array<char, 3> small{};
    TextWriter cut(small);
    cut.Append("x\xe2\x82\xac"); // a 3-byte euro sign that only partly fits
    EXPECT_EQ(cut.View(), "x");
    EXPECT_TRUE(cut.Truncated());
}

TEST(TextWriter, NumbersAndUtf16) {
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendHex(0x401a2bu); }), "00401A2B");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendHex(0xab, 2); }), "AB");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0x1A2Bu); }), "1a2b");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0); }), "0");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0x401000u, 8); }), "00401000");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0x1a2bu, 2); }), "1a2b");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendDecimal(18446744073709551615ull); }),
              "18446744073709551615");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendDecimal(7, 3); }), "007");
    // A pair becomes one 4-byte sequence; a lone surrogate becomes U+FFFD.
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendUtf16(u"a\U0001F600\xd800z"); }),
              "a\xf0\x9f\x98\x80\xef\xbf\xbdz");
}

TEST(TextWriter, OutsideTextHasNoControlCharacters) {
    const struct {
        const char* what;
        std::string utf8;
        std::string expected;
    } rows[] = {
        {"plain and non-ASCII text stays", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"every line break is a blank", "x\r\n\r\ndate/time : fake", "x    date/time : fake"},
        {"other C0 controls, DEL",
         std::string("a\tb\0c\x1b"
                     "d\x7f"
                     "e",
                     9),
         "a b c d e"},
        {"C1 controls (NEL)",
         "a\xc2\x85"
         "b\xc2\x9f"
         "c",
         "a b c"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a b c"},
        {"U+00A0 is no control",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"an invalid byte is one U+FFFD",
         "a\xff"
         "b\xc3",
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"},
        {"an encoded CR stays invalid",
         "a\xc0\x8d"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b"},
        // Direction controls and marks would reorder what a reader sees around them.
        {"embeddings and overrides (U+202A to U+202E)",
         "a\xe2\x80\xaa"
         "b\xe2\x80\xab"
         "c\xe2\x80\xac"
         "d\xe2\x80\xad"
         "e\xe2\x80\xae"
         "f",
         "a b c d e f"},
        {"isolates (U+2066 to U+2069)",
         "a\xe2\x81\xa6"
         "b\xe2\x81\xa7"
         "c\xe2\x81\xa8"
         "d\xe2\x81\xa9"
         "e",
         "a b c d e"},
        {"marks (U+200E, U+200F, U+061C)",
         "a\xe2\x80\x8e"
         "b\xe2\x80\x8f"
         "c\xd8\x9c"
         "d",
         "a b c d"},
        {"an override hiding a file's real extension",
         "setup\xe2\x80\xae"
         "exe.txt",
         "setup exe.txt"},
        {"their neighbours stay (U+200D, U+2010, U+202F, U+206A, U+061B)",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xd8\x9b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Written([&](TextWriter& w) { w.AppendOutsideText(row.utf8); }), row.expected);
        EXPECT_EQ(core::CharacterCount(row.utf8), core::CharacterCount(row.expected));
        // The same text as UTF-16, an invalid byte there already U+FFFD.
        std::u16string utf16;
        core::AppendUtf8AsUtf16(row.utf8, utf16);
        EXPECT_EQ(Written([&](TextWriter& w) { w.AppendOutsideUtf16(utf16); }), row.expected);
        std::u16string expected16;
        core::AppendUtf8AsUtf16(row.expected, expected16);
        core::BlankOutsideControls(utf16);
        EXPECT_EQ(utf16, expected16);
    }
    EXPECT_EQ(Written([](TextWriter& w) {
                  w.AppendOutsideUtf16(u"x\r\n\u0085\u2028\t\u00e9\xd800\U0001F600");
              }),
              "x     \xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80");
    // Cut at a whole character, like Append.
    std::array<char, 4> small{};
    TextWriter cut(small);
    cut.AppendOutsideText("\r\xc3\xa9\xc3\xa9");
    EXPECT_EQ(cut.View(), " \xc3\xa9");
    EXPECT_TRUE(cut.Truncated());
}

TEST(TextWriter, OutsideTextCutToItsFirstCharactersEndsInTheMarker) {
    const struct {
        const char* what;
        std::u16string text;
        std::string expected; // with 4 characters at most
    } rows[] = {
        {"shorter", u"abc", "abc"},
        {"exactly as long", u"abcd", "abcd"},
        {"one more", u"abcde", "abcd... (1 more characters)"},
        {"a pair is one character, before the cut and after it",
         u"a\U0001F600\U0001F600cd\U0001F600",
         "a\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
         "c... (2 more characters)"},
        {"an unpaired surrogate is one",
         u"ab\xd800"
         "cd",
         "ab\xef\xbf\xbd"
         "c... (1 more characters)"},
        {"controls are blanks and count", u"\r\nab\u202e\r", "  ab... (2 more characters)"},
        {"empty", u"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Written([&](TextWriter& w) { w.AppendOutsideUtf16(row.text, 4); }), row.expected);
    }
}

TEST(TextWriter, TextLaidOutInPlaceIsTakenUpToTheRoom) {
    std::array<char, 6> buffer{};
    TextWriter out(buffer);
    out.Append("ab");
    ASSERT_EQ(out.Rest().size(), 4u);
    out.Rest()[0] = 'c';
    out.Advance(1);
    EXPECT_EQ(out.View(), "abc");
    out.Advance(10); // more than the room: the writer still ends at the buffer's end
    EXPECT_EQ(out.Size(), buffer.size());
    EXPECT_EQ(out.Room(), 0u);
    EXPECT_FALSE(out.Truncated());
    out.Append('x');
    EXPECT_TRUE(out.Truncated());
}

TEST(Utf16TextWriter, CutsInFrontOfAWholeSurrogatePair) {
    const struct {
        const char* what;
        std::size_t capacity;
        std::u16string text;
        std::u16string expected;
    } rows[] = {
        {"a pair that only half fits goes", 3, u"ab\U0001F600", u"ab"},
        {"a pair that fits stays", 4, u"ab\U0001F600c", u"ab\U0001F600"},
        {"a lone low surrogate is cut like any unit", 2, u"a\xdc00z", u"a\xdc00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::array<char16_t, 8> buffer{};
        core::Utf16TextWriter out(std::span<char16_t>(buffer).first(row.capacity));
        out.Append(row.text);
        EXPECT_EQ(out.View(), row.expected);
        EXPECT_TRUE(out.Truncated());
    }
}

TEST(Utf8AsUtf16, DecodesAndReplacesInvalidSequences) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } rows[] = {
        {"plain", u"plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
        {"\xc0\xaf", u"\xfffd\xfffd"},                     // overlong
        {"\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},           // an encoded surrogate
        {"a\xe2\x82", u"a\xfffd\xfffd"},                   // cut short
        {"\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"}, // above U+10FFFF
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.utf8);
        std::u16string out = u">";
        core::AppendUtf8AsUtf16(row.utf8, out);
        EXPECT_EQ(out, u">" + row.utf16);
    }
}

} // namespace
