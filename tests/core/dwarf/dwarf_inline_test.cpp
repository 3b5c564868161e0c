#include "core/dwarf/dwarf_inline.h"

#include "tests/core/dwarf/dwarf_info_fixture.h"
#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using dwarf_fixture::Abbrev;
using dwarf_fixture::Attr;
using dwarf_fixture::Fixture;
using dwarf_fixture::kBase;
using dwarf_fixture::kSize;
using test_pe::Bytes;
using test_pe::LineUnit;
using test_pe::Put;
using test_pe::PutAt;
using test_pe::PutString;
using test_pe::PutUleb;
using namespace dwarf_fixture::names;

struct Entry {
    std::string function;
    std::string unit;
    std::optional<std::uint32_t> line;
};

TEST(InlineTable, GivesTheChainInnermostFirst) {
    const Fixture fixture;
    const core::DwarfLineTable lines =
        core::DwarfLineTable::Read({fixture.line, {}, {}}, kBase, kSize);
    const core::InlineTable table =
        core::InlineTable::Read(fixture.Sections(), kBase, kSize, lines);
    EXPECT_EQ(table.FunctionCount(), 3u);
    EXPECT_EQ(table.InlinedCount(), 3u);

    const std::string outer = "app::Outer(int)";
    const std::string helper = "app::Helper()";
    struct Case {
        std::uint32_t rva;
        std::vector<Entry> chain;
    };
    const Case cases[] = {
        {0x1005, {{outer, "/src/a.cpp", 10}}},
        {0x1012, {{"app::Inner", "/src/inner.h", 20}, {outer, "/src/a.cpp", 42}}},
        {0x1019,
         {{helper, "/src/inner.h", 30},
          {"app::Inner", "/src/inner.h", 7},
          {outer, "/src/a.cpp", 42}}},
        // The second range of both inlined calls.
        {0x1083,
         {{helper, "/src/a.cpp", 12},
          {"app::Inner", "/src/inner.h", 7},
          {outer, "/src/a.cpp", 42}}},
        {0x1084, {{"app::Inner", "/src/a.cpp", 12}, {outer, "/src/a.cpp", 42}}},
        {0x10ff, {{outer, "/src/a.cpp", 12}}},
        // Through its declaration, qualified by the type and namespace it is declared in.
        {0x1205, {{"app::Widget::Draw", "/src/a.cpp", 12}}},
        // The DWARF 4 unit: its call file counted from 1, the origin in the other unit, a C
        // name without its stdcall suffix.
        {0x1400, {{"plain", "b.c", 3}}},
        {0x1415, {{"app::Inner", "b.c", 3}, {"plain", "inc/b.h", 5}}},
        // No function: between them, past the image's functions, discarded code at 0.
        {0x1100, {}},
        {0x1440, {}},
        {0x0005, {}},
    };
    std::vector<core::InlineFrame> chain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rva);
        table.Describe(c.rva, lines, chain);
        ASSERT_EQ(chain.size(), c.chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(chain[i].function, c.chain[i].function);
            EXPECT_EQ(chain[i].unit, c.chain[i].unit);
            EXPECT_EQ(chain[i].line, c.chain[i].line);
            EXPECT_EQ(chain[i].inlined, i + 1 < chain.size());
        }
    }
}

TEST(InlineTable, BadBytesNeverReadOutside) {
    const Fixture good;
    const core::DwarfLineTable lines =
        core::DwarfLineTable::Read({good.line, {}, {}}, kBase, kSize);
    std::vector<core::InlineFrame> chain;
    auto check = [&](const Fixture& fixture) {
        const core::InlineTable table =
            core::InlineTable::Read(fixture.Sections(), kBase, kSize, lines);
        for (const std::uint32_t rva : {0x1005u, 0x1019u, 0x1083u, 0x1205u, 0x1415u}) {
            table.Describe(rva, lines, chain);
        }
    };
    // Each section cut at every length (a copy of its own, so the sanitizer sees a read past
    // it), and every byte of .debug_info and .debug_abbrev set to a few values.
    for (Bytes Fixture::*section : {&Fixture::info, &Fixture::abbrev, &Fixture::str, &Fixture::addr,
                                    &Fixture::rnglists, &Fixture::ranges}) {
        for (std::size_t size = 0; size < (good.*section).size(); ++size) {
            Fixture cut = good;
            (cut.*section).resize(size);
            (cut.*section).shrink_to_fit();
            check(cut);
        }
    }
    for (Bytes Fixture::*section : {&Fixture::info, &Fixture::abbrev, &Fixture::rnglists}) {
        for (std::size_t at = 0; at < (good.*section).size(); ++at) {
            for (const std::uint8_t value :
                 std::initializer_list<std::uint8_t>{0x00, 0x01, 0x7f, 0x80, 0xff}) {
                Fixture changed = good;
                (changed.*section)[at] = value;
                check(changed);
            }
        }
    }
}

} // namespace
