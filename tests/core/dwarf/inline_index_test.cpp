#include "core/dwarf/inline_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using core::InlineIndex;
using core::InlineIndexData;
using core::kNoInlineEntry;
using Bytes = std::vector<std::uint8_t>;

// Names that share prefixes (front coding), one that is a prefix of the next, one empty, one
// long; calls three deep and two beside each other; runs with and without calls, one at 0.
InlineIndexData Sample() {
    InlineIndexData data;
    data.names = {
        {"", kNoInlineEntry, 0},       {"_ZN3app5Inner", 3, 18},
        {"_ZN3app5InnerEv", 3, 20},    {"_ZN3app6HelperEv", kNoInlineEntry, 0},
        {std::string(300, 'x'), 0, 1},
    };
    data.calls = {
        {2, kNoInlineEntry, 1, 42},
        {3, 0, 3, 7},
        {1, 1, kNoInlineEntry, 0},
        {4, kNoInlineEntry, 0, 300},
    };
    data.runs = {{0, 3}, {0x1010, 0}, {0x1018, 2}, {0x1020, kNoInlineEntry}, {0x90000, 1}};
    return data;
}

TEST(InlineIndex, ReadsBackWhatWasEncoded) {
    const InlineIndexData cases[] = {
        {},
        Sample(),
        {{{"f", 0, 1}}, {{0, kNoInlineEntry, 0, 1}}, {{0xfffffff0, 0}}},
    };
    for (const InlineIndexData& data : cases) {
        SCOPED_TRACE(data.runs.size());
        const Bytes bytes = core::EncodeInlineIndex(data);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(InlineIndex::Read(bytes).Data(), data);
    }
}

TEST(InlineIndex, FindsTheRunOfAnAddress) {
    const InlineIndex index = InlineIndex::Read(core::EncodeInlineIndex(Sample()));
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 3},
        {0x100f, 3},
        {0x1010, 0},
        {0x1017, 0},
        {0x1018, 2},
        {0x101f, 2},
        {0x1020, kNoInlineEntry},
        {0x8ffff, kNoInlineEntry},
        {0x90000, 1},
        {UINT32_MAX, 1},
    };
    for (const auto& [rva, call] : cases) {
        SCOPED_TRACE(rva);
        EXPECT_EQ(index.CallAt(rva), call);
    }
    EXPECT_EQ(index.Call(2).outer, 1u);
    EXPECT_EQ(index.Name(index.Call(2).name).name, "_ZN3app5Inner");
    EXPECT_EQ(InlineIndex().CallAt(0x1010), kNoInlineEntry);
}

TEST(InlineIndex, RefusesToEncodeWhatItCouldNotRead) {
    struct Case {
        const char* what;
        void (*change)(InlineIndexData&);
    };
    const Case cases[] = {
        {"a name that does not exist", [](InlineIndexData& d) { d.calls[0].name = 5; }},
        {"an outer call after the call", [](InlineIndexData& d) { d.calls[1].outer = 1; }},
        {"a run's call that does not exist", [](InlineIndexData& d) { d.runs[1].call = 4; }},
        {"starts that do not rise", [](InlineIndexData& d) { d.runs[2].start = 0x1010; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InlineIndexData data = Sample();
        c.change(data);
        EXPECT_TRUE(core::EncodeInlineIndex(data).empty());
    }
}

// Bytes that break the encoding give an index without calls, whatever part they are in.
TEST(InlineIndex, BadBytesGiveNoCalls) {
    const Bytes good = core::EncodeInlineIndex(Sample());
    ASSERT_FALSE(InlineIndex::Read(good).Empty());
    // Cut anywhere: nothing of a half table is used.
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        const InlineIndex cut = InlineIndex::Read(std::span(good).first(size));
        EXPECT_TRUE(cut.Empty());
        EXPECT_EQ(cut.CallAt(0x1018), kNoInlineEntry);
    }

    // Hand-made tables around one name "ab", one call and one run.
    const auto table = [](Bytes names, Bytes calls, Bytes runs) {
        Bytes bytes = {'I', 'N', 'L', 1};
        for (const Bytes* part : {&names, &calls, &runs}) {
            bytes.insert(bytes.end(), part->begin(), part->end());
        }
        return bytes;
    };
    const Bytes name = {1, 0, 2, 'a', 'b', 0, 0};
    const Bytes call = {1, 0, 0, 0, 0};
    const Bytes run = {1, 0x10, 1};
    ASSERT_FALSE(InlineIndex::Read(table(name, call, run)).Empty());
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"another magic",
         [&] {
             Bytes b = table(name, call, run);
             b[3] = 2;
             return b;
         }()},
        {"a prefix longer than the name before", table({1, 1, 2, 'a', 'b', 0, 0}, call, run)},
        {"more names than bytes", table({0x7f, 0, 2, 'a', 'b', 0, 0}, call, run)},
        {"a call of a name that does not exist", table(name, {1, 1, 0, 0, 0}, run)},
        {"a call whose outer call is not before it", table(name, {1, 0, 1, 0, 0}, run)},
        {"a run of a call that does not exist", table(name, call, {1, 0x10, 2})},
        {"two runs at one start", table(name, call, {2, 0x10, 1, 0, 0})},
        {"a start beyond 32 bits", table(name, call, {1, 0x80, 0x80, 0x80, 0x80, 0x10, 1})},
        {"a start that wraps back below the one before",
         table(name, call,
               {2, 0x10, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1})},
        {"a line beyond 32 bits", table(name, {1, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x10}, run)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InlineIndex index = InlineIndex::Read(c.bytes);
        EXPECT_TRUE(index.Empty());
        EXPECT_EQ(index.CallAt(0x10), kNoInlineEntry);
    }
}

// A few bytes may not decode into names of unbounded size: each name repeats the one before
// and adds to it.
TEST(InlineIndex, BoundsWhatTheNamesDecodeTo) {
    Bytes bytes = {'I', 'N', 'L', 1};
    constexpr std::size_t kNames = 2000;
    bytes.push_back(0x80 | (kNames & 0x7f));
    bytes.push_back(kNames >> 7);
    for (std::size_t i = 0; i < kNames; ++i) {
        // The name before whole (its length as LEB128), one more byte, no declaration.
        std::size_t shared = i;
        do {
            bytes.push_back(
                static_cast<std::uint8_t>((shared & 0x7f) | (shared >= 0x80 ? 0x80 : 0)));
            shared >>= 7;
        } while (shared != 0);
        bytes.insert(bytes.end(), {1, 'x', 0, 0});
    }
    bytes.insert(bytes.end(), {0, 1, 0x10, 0}); // no calls; one run
    // 2000 names of up to 2000 bytes would be 2 MB from 14 kB.
    EXPECT_TRUE(InlineIndex::Read(bytes).Data().names.empty());
}

} // namespace
