#include "core/launch/tail_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string Ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// The launcher's path from window bytes to switch, for ASCII windows (the ANSI decoding itself
// is the system's and is tested under Wine).
std::u16string SwitchFromWindow(const std::string& window) {
    const std::vector<std::uint8_t> bytes(window.begin(), window.end());
    const auto text = core::WindowTextBytes(bytes);
    return core::InsurSwitchFromText(
        core::TailResult(Ascii({reinterpret_cast<const char*>(text.data()), text.size()})));
}

std::string Window(const std::string& tail) {
    return std::string(core::kTailWindowSize - tail.size(), ' ') + tail;
}

TEST(TailTag, WindowTextEndsAtTheFirstZeroByte) {
    const std::vector<std::uint8_t> bytes = {'a', 'b', 0, 'c', 0};
    EXPECT_EQ(core::WindowTextBytes(bytes).size(), 2u);
    const std::vector<std::uint8_t> full(core::kTailWindowSize, 'x');
    EXPECT_EQ(core::WindowTextBytes(full).size(), core::kTailWindowSize);
    const std::vector<std::uint8_t> leadingZero = {0, 'x'};
    EXPECT_TRUE(core::WindowTextBytes(leadingZero).empty());
}

TEST(TailTag, ResultIsTheTextOnlyWhenItMentionsInsur) {
    EXPECT_EQ(core::TailResult(u"abc insur def"), u"abc insur def");
    EXPECT_EQ(core::TailResult(u"abc INSUR def"), u"");
    EXPECT_EQ(core::TailResult(u"abc Insur def"), u"");
    EXPECT_EQ(core::TailResult(u""), u"");
}

TEST(TailTag, SwitchFromWindow) {
    struct Case {
        const char* name;
        std::string window;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"tag in braces", Window(R"({"insur":"abc123"})"), u"/insur=abc123"},
        {"insur without the key", Window("insur is here"), u""},
        {"key split by spaces", Window(R"({"insur" : "abc"})"), u""},
        {"zero byte before the key", Window(std::string("x\0", 2) + R"({"insur":"abc"})"), u""},
        {"zero byte after the value", Window(R"({"insur":"abc"})" + std::string("\0x", 2)),
         u"/insur=abc"},
        {"no closing quote", Window(R"({"insur":"abc)"), u"/insur="},
        {"empty value", Window(R"({"insur":""})"), u"/insur="},
        {"upper case", Window(R"({"INSUR":"abc"})"), u""},
        {"two keys, the first wins", Window(R"({"insur":"one","insur":"two"})"), u"/insur=one"},
        {"spaces and backslashes kept", Window(R"({"insur":"a b\\c\t d\"})"),
         uR"(/insur=a b\\c\t d\)"},
        {"other keys before it", Window(R"({"x":"y","insur":"v"})"), u"/insur=v"},
        {"key at the window's very start",
         R"("insur":"v")" + std::string(core::kTailWindowSize - 11, 'z'), u"/insur=v"},
        {"key cut off at the window's end", Window(R"("insur":)"), u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.window.size(), core::kTailWindowSize);
        EXPECT_EQ(SwitchFromWindow(c.window), c.expected);
    }
}

} // namespace
