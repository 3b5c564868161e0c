#include "core/x86/disassembly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DisasmWindow, FollowsTheLimitBeforeAndAfterTheFailureLine) {
    struct Case {
        std::size_t before; // lines in front of the failure line
        std::size_t after;  // lines behind it
        std::size_t first, end;
        bool elidedBefore, elidedAfter;
    };
    // LimitDisAsm 5: before the failure line everything up to 5 lines; from 6 lines on only the
    // nearest 5 after "[...]". After it at most 5, then "[...]" when more follow.
    const std::vector<Case> cases = {
        {0, 0, 0, 1, false, false}, {1, 0, 0, 2, false, false}, {5, 0, 0, 6, false, false},
        {6, 0, 1, 7, true, false},  {7, 0, 2, 8, true, false},  {40, 0, 35, 41, true, false},
        {0, 1, 0, 2, false, false}, {0, 2, 0, 3, false, false}, {0, 3, 0, 4, false, false},
        {0, 4, 0, 5, false, false}, {0, 5, 0, 6, false, false}, {0, 6, 0, 6, false, true},
        {3, 6, 0, 9, false, true},  {6, 6, 1, 12, true, true},  {40, 40, 35, 46, true, true},
        {7, 5, 2, 13, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " before, " << c.after << " after");
        const core::DisasmWindow w = core::SelectDisasmWindow(c.before + 1 + c.after, c.before, 5);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.elidedBefore, c.elidedBefore);
        EXPECT_EQ(w.elidedAfter, c.elidedAfter);
    }
}

TEST(DisasmWindow, ThresholdBeforeIsTwelveTenthsOfTheLimit) {
    struct Case {
        unsigned limit;
        std::size_t before;
        std::size_t first;
        bool elidedBefore;
    };
    const std::vector<Case> cases = {
        {10, 11, 0, false},                  // 12 lines up to the failure line: not more than 12
        {10, 12, 2, true},                   // 13: the nearest 10 remain
        {1, 0, 0, false},   {1, 1, 0, true}, // 1 * 12 div 10 = 1
        {0, 0, 0, true},    {0, 3, 3, true}, // nothing before the failure line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.before << " before");
        const core::DisasmWindow w = core::SelectDisasmWindow(c.before + 1, c.before, c.limit);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.elidedBefore, c.elidedBefore);
        EXPECT_EQ(w.end, c.before + 1);
    }
    // A limit near the top of its range keeps everything.
    const core::DisasmWindow all = core::SelectDisasmWindow(40, 20, 4294967295u);
    EXPECT_EQ(all.first, 0u);
    EXPECT_EQ(all.end, 40u);
    EXPECT_FALSE(all.elidedBefore || all.elidedAfter);

    const core::DisasmWindow none = core::SelectDisasmWindow(3, 3, 5);
    EXPECT_EQ(none.first, none.end);
    EXPECT_FALSE(none.elidedBefore || none.elidedAfter);
}

TEST(DisasmLine, HasAFixedColumnLayout) {
    char out[core::kMaxDisasmLineSize];
    const Bytes mov = {0x8b, 0x45, 0xf4};
    std::size_t n =
        core::FormatDisasmLine(0x0040123a, mov, "mov eax,DWORD PTR [ebp-0xc]", true, out);
    EXPECT_EQ(std::string(out, n),
              ">0040123a  8b 45 f4" + std::string(37, ' ') + "mov eax,DWORD PTR [ebp-0xc]");

    const Bytes ret = {0xc3};
    n = core::FormatDisasmLine(0xfffffff0, ret, "ret", false, out);
    EXPECT_EQ(std::string(out, n), " fffffff0  c3" + std::string(43, ' ') + "ret");

    const Bytes longest(15, 0x66);
    n = core::FormatDisasmLine(0, longest, "x", false, out);
    ASSERT_EQ(n, core::kDisasmTextColumn + 1);
    EXPECT_EQ(out[core::kDisasmTextColumn - 1], ' ');
    EXPECT_EQ(out[core::kDisasmTextColumn - 2], '6');

    // Nothing, not part of a line, when it does not fit or the bytes are not one instruction.
    char tiny[core::kDisasmTextColumn + 2];
    EXPECT_EQ(core::FormatDisasmLine(0, mov, "abc", false, tiny), 0u);
    EXPECT_EQ(core::FormatDisasmLine(0, Bytes{}, "nop", false, out), 0u);
    EXPECT_EQ(core::FormatDisasmLine(0, Bytes(16, 0x90), "nop", false, out), 0u);
}

// push ebp; mov ebp,esp; sub esp,0x18; mov eax,[ebp+8]; mov eax,[eax]; ...; leave; ret
Bytes Function() {
    Bytes code = {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0x8b, 0x45, 0x08, 0x8b, 0x00};
    for (int i = 0; i < 8; ++i) {
        code.push_back(0x40); // inc eax
    }
    code.insert(code.end(), {0xc9, 0xc3});
    return code;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 2;
    }
}

TEST(Disassembly, MarksTheFailureLineWithinTheWindow) {
    const Bytes code = Function();
    const std::uint32_t base = 0x401000;
    // The failure at "mov eax,DWORD PTR [eax]" (offset 9): 4 lines before, 10 after.
    const std::vector<std::string> lines = Lines(core::Disassembly(code, base, base + 9, 5));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].substr(0, 11), " 00401000  ");
    EXPECT_EQ(lines[0].substr(core::kDisasmTextColumn), "push ebp");
    EXPECT_EQ(lines[3].substr(core::kDisasmTextColumn), "mov eax,DWORD PTR [ebp+0x8]");
    EXPECT_EQ(lines[4].substr(0, 9), ">00401009");
    EXPECT_EQ(lines[4].substr(core::kDisasmTextColumn), "mov eax,DWORD PTR [eax]");
    EXPECT_EQ(lines[9].substr(core::kDisasmTextColumn), "inc eax");
    EXPECT_EQ(lines[10], "[...]");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.size() < 20 || line[19] != ':');
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(Disassembly, CutsTheLinesBeforeAFailureNearTheEnd) {
    const Bytes code = Function();
    const std::uint32_t base = 0x401000;
    const std::uint32_t ret = base + static_cast<std::uint32_t>(code.size()) - 1;
    const std::vector<std::string> lines = Lines(core::Disassembly(code, base, ret, 5));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[...]");
    EXPECT_EQ(lines[5].substr(core::kDisasmTextColumn), "leave");
    EXPECT_EQ(lines[6][0], '>');
    EXPECT_EQ(lines[6].substr(core::kDisasmTextColumn), "ret");
}

TEST(Disassembly, AFailureInsideAnInstructionMarksThatInstruction) {
    const Bytes code = Function();
    const std::vector<std::string> lines = Lines(core::Disassembly(code, 0x1000, 0x1004, 5));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 9), ">00001003"); // sub esp,0x18 spans 0x1003-0x1005
    EXPECT_EQ(lines[0][0], ' ');
}

TEST(Disassembly, WritesNothingForAFailureOutsideTheCodeOrAShortBuffer) {
    const Bytes code = Function();
    char out[4096];
    EXPECT_EQ(core::WriteDisassembly(code, 0x1000, 0x0fff, 5, out), 0u);
    EXPECT_EQ(core::WriteDisassembly(code, 0x1000, 0x1000 + static_cast<std::uint32_t>(code.size()),
                                     5, out),
              0u);
    EXPECT_EQ(core::WriteDisassembly(Bytes{}, 0x1000, 0x1000, 5, out), 0u);
    const std::size_t full = core::WriteDisassembly(code, 0x1000, 0x1009, 5, out);
    ASSERT_GT(full, 0u);
    EXPECT_EQ(core::WriteDisassembly(code, 0x1000, 0x1009, 5, std::span<char>(out, full)), full);
    EXPECT_EQ(core::WriteDisassembly(code, 0x1000, 0x1009, 5, std::span<char>(out, full - 1)), 0u);
}

} // namespace
