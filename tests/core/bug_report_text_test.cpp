#include "core/bug_report_text.h"

#include "core/bug_report_format.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

using core::TextWriter;

// Gives write a new writer over capacity bytes and returns a copy of the text, because the buffer
// ends with this call. Truncated() is not passed on, so tests that need it build their own writer.
template <typename F> std::string Written(F&& write, std::size_t capacity = 4096) {
    std::vector<char> buffer(capacity);
    TextWriter out(buffer);
    write(out);
    return std::string(out.View());
}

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
    // The x leaves 2 bytes for a character of 3, so the euro sign is dropped whole and no partial
    // sequence stays behind.
    EXPECT_EQ(cut.View(), "x");
    EXPECT_TRUE(cut.Truncated());
}

TEST(TextWriter, NumbersAndUtf16) {
    // Without a digit count AppendHex writes 8 upper-case digits with leading zeros.
    // AppendLowerHex writes only as many as the number needs, but one for 0.
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendHex(0x401a2bu); }), "00401A2B");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendHex(0xab, 2); }), "AB");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0x1A2Bu); }), "1a2b");
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendLowerHex(0); }), "0");
    // The largest 64-bit value, which at 20 digits is the longest decimal a 64-bit number can
    // give.
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendDecimal(18446744073709551615ull); }),
              "18446744073709551615");
    // The second argument is the least number of digits; shorter numbers are filled up with zeros.
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendDecimal(7, 3); }), "007");
    // A pair becomes one 4-byte sequence; a lone surrogate becomes U+FFFD.
    EXPECT_EQ(Written([](TextWriter& w) { w.AppendUtf16(u"a\U0001F600\xd800z"); }),
              "a\xf0\x9f\x98\x80\xef\xbf\xbdz");
}

TEST(TextWriter, HeaderLineThatDoesNotFitIsLeftOut) {
    std::array<char, 30> buffer{};
    TextWriter out(buffer);
    out.AppendHeaderLine("executable", "a.exe");
    EXPECT_EQ(out.View(), "executable         : a.exe\r\n");
    // 28 of the 30 bytes are used. The line is left out whole, without even a part of its label,
    // and the text before it stays as it was.
    out.AppendHeaderLine("process id", "1234");
    EXPECT_EQ(out.Size(), 28u);
    EXPECT_TRUE(out.Truncated());
}

TEST(BugReportText, TimesAndSizes) {
    // Year, month, day, hour, minute, second and millisecond; the small values show that each part
    // is filled up with zeros.
    const core::LocalTime time{2026, 3, 4, 5, 6, 7, 89};
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDateTime(w, time); }),
              "2026-03-04 05:06:07.089");
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDateTimeToMinute(w, time); }),
              "2026-03-04 05:06");

    const struct {
        std::uint64_t ms;
        const char* text;
    } durations[] = {{0, "00:00:00"},
                     {3723999, "01:02:03"},
                     {86400000, "1 day 00:00:00"},
                     {3 * 86400000ull + 59999, "3 days 00:00:59"}};
    // 3723999 ms are 1 hour, 2 minutes, 3 seconds and 999 ms; the rest is dropped, not rounded up.
    // Days appear from the first full one and take the plural after it.
    for (const auto& row : durations) {
        SCOPED_TRACE(row.ms);
        EXPECT_EQ(Written([&](TextWriter& w) { core::AppendDuration(w, row.ms); }), row.text);
    }
    // One byte less than 3 MB shows as 2 MB, so sizes are rounded down.
    EXPECT_EQ(Written([](TextWriter& w) { core::AppendMegabytes(w, 3 * 1048576ull - 1); }), "2 MB");
}

TEST(BugReportText, ThreadTitles) {
    EXPECT_EQ(Written([](TextWriter& w) { core::AppendThreadTitle(w, "main thread", 0x1A2B); }),
              "main thread ($1a2b)");
    EXPECT_EQ(Written([](TextWriter& w) { core::AppendThreadTitle(w, "", 0x3c); }), "thread ($3c)");
}

TEST(BugReportText, RegisterBlockIsThreeLinesAndNoHeaderLine) {
    // The values stand in the order of printing: eax, ebx, ecx, edx, esi, edi, eip, esp, ebp.
    const core::CpuRegisters registers{1, 2, 3, 4, 5, 6, 0x401000, 0x12ff40, 0xdeadbeef};
    const std::string text =
        Written([&](TextWriter& w) { core::AppendRegisterBlock(w, registers); });
    EXPECT_EQ(text, "eax = 00000001   ebx = 00000002   ecx = 00000003\r\n"
                    "edx = 00000004   esi = 00000005   edi = 00000006\r\n"
                    "eip = 00401000   esp = 0012FF40   ebp = DEADBEEF\r\n");
    // The block uses "=" and has no colon in the header's column, so a search through a header
    // stops at it instead of taking a register for a field.
    EXPECT_FALSE(core::FindHeaderField(text, "eax").has_value());
}

TEST(BugReportText, StackDumpKeepsToTwentyLines) {
    // 400 bytes would make 25 rows of 16. At 77 bytes a row these take 1925 bytes, well within the
    // 8192 given below, so the limit of 20 seen here comes from AppendStackDump and not from a
    // full buffer.
    std::vector<std::uint8_t> bytes(400);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte holds its offset modulo 256. The row at 0012FF40, 64 bytes in, must therefore
        // show 40 to 4F and the characters from @ to O.
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    const std::string text =
        Written([&](TextWriter& w) { core::AppendStackDump(w, 0x0012FF00, bytes); }, 8192);
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "0012FF00  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................");
    EXPECT_NE(text.find("0012FF40  40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  "
                        "@ABCDEFGHIJKLMNO\r\n"),
              std::string::npos);

    // A short last row keeps the character column in place.
    const std::uint8_t few[] = {'h', 'i', 0};
    // The 13 missing bytes leave 3 blanks each, and the zero byte shows as a dot.
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendStackDump(w, 0x10, few); }),
              "00000010  68 69 00" + std::string(13 * 3, ' ') + "  hi.\r\n");
    // No bytes give no row, not even one with the bare address.
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendStackDump(w, 0x10, {}); }), "");
}

TEST(BugReportText, CallStackEntries) {
    using core::CallStackEntry;
    CallStackEntry full;
    full.address = 0x00401234;
    full.moduleOffset = 0x1234;
    full.module = u"crash_probe.exe";
    full.function = "(anonymous namespace)::ReadNull()";
    full.hasFunctionOffset = true;
    full.functionOffset = 0x1a;
    full.unit = "/work/tests/fixtures/crash_probe/main.cpp";
    full.line = 42;
    full.hasLineDistance = true;
    full.lineDistance = 3;
    CallStackEntry before = full; // a line above the function's first (inlined code)
    before.lineDistance = -2;
    CallStackEntry exported; // a system DLL: the nearest export, no unit or line
    exported.address = 0x7b012345;
    exported.moduleOffset = 0x12345;
    exported.module = u"kernel32.dll";
    exported.function = "BaseThreadInitThunk";
    exported.hasFunctionOffset = true;
    exported.functionOffset = 0x105;
    CallStackEntry bare; // nothing known beyond the module
    bare.address = 0x7b012345;
    bare.moduleOffset = 0x12345;
    bare.module = u"ntdll.dll";
    CallStackEntry lineOnly = bare; // a unit and line but no function (no offset from it)
    lineOnly.module = u"crash_probe.exe";
    lineOnly.unit = "C:\\src\\crt\\crtexe.c";
    lineOnly.line = 7;
    CallStackEntry nowhere;
    nowhere.address = 0x1000;
    nowhere.moduleOffset = 0x1000;
    const struct {
        const char* name;
        CallStackEntry entry;
        core::CallStackLayout layout;
        std::string expected;
    } cases[] = {
        {"everything",
         full,
         {},
         "00401234 +1A       crash_probe.exe main.cpp           42 +3    "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"negative distance",
         before,
         {},
         "00401234 +1A       crash_probe.exe main.cpp           42 -2    "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"module offsets and no distances",
         full,
         {false, false},
         "00401234 +00001234 crash_probe.exe main.cpp           42       "
         "(anonymous namespace)::ReadNull()\r\n"},
        {"export",
         exported,
         {},
         "7B012345 +105      kernel32.dll                                BaseThreadInitThunk\r\n"},
        {"module only", bare, {}, "7B012345 +00012345 ntdll.dll\r\n"},
        {"line without function",
         lineOnly,
         {},
         "7B012345 +00012345 crash_probe.exe crtexe.c            7\r\n"},
        {"no module", nowhere, {}, "00001000 ? (no module)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Written([&](TextWriter& w) { core::AppendCallStackEntry(w, c.entry, c.layout); }),
                  c.expected);
    }
    // A full writer keeps whole lines or cuts them, never overruns.
    EXPECT_EQ(Written([&](TextWriter& w) { core::AppendCallStackEntry(w, full, {}); }, 20).size(),
              20u);
}

// A fake stack: 32-bit words at addresses, everything else unreadable.
struct FakeStack {
    // A frame takes two entries: the saved frame pointer at the frame's address and the return
    // address 4 bytes above it.
    std::map<std::uint32_t, std::uint32_t> words;
    // Static, because WalkFrameChain takes a plain function and hands the context back to it; here
    // that context is the FakeStack. On false the value is left unchanged.
    static bool Read(void* context, std::uint32_t address, std::uint32_t& value) {
        auto& words = static_cast<FakeStack*>(context)->words;
        const auto found = words.find(address);
        if (found == words.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
};

TEST(FrameChainWalk, FollowsTheChainAndStopsAtAnythingOdd) {
    // Three frames at 0x1000, 0x1010, 0x1020 returning to 0xA1, 0xA2, 0xA3.
    const auto stack = [](std::uint32_t lastNext) {
        FakeStack s;
        s.words = {{0x1000, 0x1010}, {0x1004, 0xA1},     {0x1010, 0x1020},
                   {0x1014, 0xA2},   {0x1020, lastNext}, {0x1024, 0xA3}};
        return s;
    };
    const struct {
        const char* what;
        std::uint32_t ebp;
        std::uint32_t lastNext; // the outermost frame's saved frame pointer
        // The upper end of the stack. The frame at 0x1020 takes 8 bytes up to 0x1028, past a limit
        // of 0x1027, so 0xA3 is missing from that row.
        std::uint32_t high;
        std::vector<std::uint32_t> expected;
    } rows[] = {
        {"a frame pointer of 0 ends the walk", 0x1000, 0, 0x2000, {0xE, 0xA1, 0xA2, 0xA3}},
        {"a pointer below the last ends it", 0x1000, 0x1008, 0x2000, {0xE, 0xA1, 0xA2, 0xA3}},
        {"a pointer off the stack ends it", 0x1000, 0x9000, 0x2000, {0xE, 0xA1, 0xA2, 0xA3}},
        {"a misaligned pointer ends it", 0x1000, 0x1031, 0x2000, {0xE, 0xA1, 0xA2, 0xA3}},
        {"an unreadable frame ends it", 0x1000, 0x1030, 0x2000, {0xE, 0xA1, 0xA2, 0xA3}},
        {"a frame too near the top is not read", 0x1000, 0, 0x1027, {0xE, 0xA1, 0xA2}},
        {"a garbage first frame gives the failure address only", 0x0BAD, 0, 0x2000, {0xE}},
        {"a frame below the stack's low end", 0x0FF0, 0, 0x2000, {0xE}},
    };
    // 0xE is the failure address and comes first, even when no frame can be read. Each step then
    // takes the return address at the frame pointer + 4 and the next frame pointer from the word
    // at the frame pointer itself. The walk goes on only while that pointer rises, is aligned,
    // lies within the stack and can be read. A bad pointer in the outermost frame does not cost
    // that frame its own return address, so 0xA3 is still there.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeStack s = stack(row.lastNext);
        std::array<std::uint32_t, 16> out{};
        const std::size_t count =
            core::WalkFrameChain(0xE, row.ebp, 0x1000, row.high, FakeStack::Read, &s, out);
        EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + count), row.expected);
    }
}

TEST(FrameChainWalk, EndsAtAReturnAddressOfZeroAndAtTheOutputsEnd) {
    FakeStack s;
    s.words = {{0x1000, 0x1010}, {0x1004, 0xA1}, {0x1010, 0x1020}, {0x1014, 0}};
    std::array<std::uint32_t, 8> out{};
    // The second frame returns to 0, which ends the walk and is not written: 0xE and 0xA1 remain.
    EXPECT_EQ(core::WalkFrameChain(0xE, 0x1000, 0x1000, 0x2000, FakeStack::Read, &s, out), 2u);

    // A chain that loops on itself is cut by the rising-pointer rule, not by the output size.
    FakeStack loop;
    loop.words = {{0x1000, 0x1000}, {0x1004, 0xA1}};
    // The frame names itself as the next one. 0x1000 is not above 0x1000, so it is taken once,
    // although the output has room for 8.
    EXPECT_EQ(core::WalkFrameChain(0xE, 0x1000, 0x1000, 0x2000, FakeStack::Read, &loop, out), 2u);
    std::array<std::uint32_t, 2> two{};
    FakeStack deep;
    deep.words = {{0x1000, 0x1010}, {0x1004, 0xA1}, {0x1010, 0x1020}, {0x1014, 0xA2}};
    // The second frame is readable, but 0xE and 0xA1 already fill the output, so 0xA2 is not
    // written.
    EXPECT_EQ(core::WalkFrameChain(0xE, 0x1000, 0x1000, 0x2000, FakeStack::Read, &deep, two), 2u);
}

TEST(StructuredExceptionText, ClassesAndMessages) {
    const struct {
        // Code, address and module, then for an access violation the kind of access (0 read, 1
        // write, 8 execution), the address accessed and a flag that both are present. Rows without
        // them get no second sentence.
        core::StructuredException exception;
        const char* className;
        const char* message;
    } rows[] = {
        {{0xC0000005u, 0x00401234, u"InsurLauncher.exe", 0, 0, true},
         "access violation",
         "Access violation at address 00401234 in module 'InsurLauncher.exe'. Read of address "
         "00000000."},
        {{0xC0000005u, 0x00401234, u"a.exe", 1, 0x10, true},
         "access violation",
         "Access violation at address 00401234 in module 'a.exe'. Write of address 00000010."},
        {{0xC0000005u, 0x12345678, u"", 8, 0x12345678, true},
         "access violation",
         "Access violation at address 12345678. Execution of address 12345678."},
        {{0xC0000094u, 0x00401000, u"a.exe"},
         "integer divide by zero",
         "Integer divide by zero at address 00401000 in module 'a.exe'."},
        {{0xC00000FDu, 0x00401000, u"a.exe"},
         "stack overflow",
         "Stack overflow at address 00401000 in module 'a.exe'."},
        {{0xE0001234u, 0x7C800000, u"kernel32.dll"},
         "system exception",
         "Exception E0001234 at address 7C800000 in module 'kernel32.dll'."},
    };
    // A code without a name of its own, such as 0xE0001234, falls back to the class "system
    // exception" and shows its number in the message. An empty module name drops the words "in
    // module" instead of leaving empty quotes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(core::StructuredExceptionClass(row.exception.code), row.className);
        EXPECT_EQ(Written([&](TextWriter& w) {
                      core::AppendStructuredExceptionMessage(w, row.exception);
                  }),
                  row.message);
    }
}

TEST(RunTimeFailureText, NamesWhereTheProgramRaisedIt) {
    const struct {
        const char* message;
        std::u16string_view module;
        const char* expected;
    } rows[] = {
        {"probe failure", u"crash_probe.exe",
         "probe failure (at address 00401234 in module 'crash_probe.exe')"},
        {"The program called abort.", u"a.exe",
         "The program called abort. (at address 00401234 in module 'a.exe')"},
        {"", u"a.exe", "At address 00401234 in module 'a.exe'."},
        {"x", u"", "x (at address 00401234)"},
    };
    // The place follows the message in brackets. With an empty message it becomes a sentence of
    // its own, with a capital letter and a full stop, and without a module only the address is
    // named.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Written([&](TextWriter& w) {
                      core::AppendRunTimeFailureMessage(w, row.message, 0x00401234, row.module);
                  }),
                  row.expected);
    }
}

// Each byte of a broken sequence becomes its own U+FFFD, so the 3 bytes of the encoded surrogate
// give three and the 4 bytes above U+10FFFF give four. A valid 4-byte sequence becomes a surrogate
// pair.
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
        // The decoder appends, so the text already in the string has to survive; the ">" checks
        // that.
        std::u16string out = u">";
        core::AppendUtf8AsUtf16(row.utf8, out);
        EXPECT_EQ(out, u">" + row.utf16);
    }
}

} // namespace
