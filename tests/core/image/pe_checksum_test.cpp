#include "core/image/pe_checksum.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace {

// A minimal PE32 header: "MZ", e_lfanew at 0x3c pointing to "PE\0\0", a file header and the
// optional header's magic; the CheckSum field lies 88 bytes after the PE signature.
std::vector<std::uint8_t> MinimalImage(std::size_t peOffset = 0x40, std::uint16_t magic = 0x10b) {
    std::vector<std::uint8_t> image(peOffset + 24 + 96, 0);
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3c] = static_cast<std::uint8_t>(peOffset);
    image[0x3d] = static_cast<std::uint8_t>(peOffset >> 8);
    image[peOffset] = 'P';
    image[peOffset + 1] = 'E';
    image[peOffset + 24] = static_cast<std::uint8_t>(magic);
    image[peOffset + 25] = static_cast<std::uint8_t>(magic >> 8);
    return image;
}

TEST(PeChecksum, FindsTheFieldOnlyInAPeImage) {
    EXPECT_EQ(core::PeChecksumOffset(MinimalImage()), 0x40u + 88);
    EXPECT_EQ(core::PeChecksumOffset(MinimalImage(0x80, 0x20b)), 0x80u + 88);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than the DOS header", {'M', 'Z', 0, 0}},
        {"no MZ", MinimalImage()},
        {"no PE signature", MinimalImage()},
        {"unknown optional-header magic", MinimalImage(0x40, 0x107)},
        {"field beyond the end", MinimalImage()},
        {"e_lfanew far beyond the end", MinimalImage()},
    };
    cases[2].image[0] = 'X';
    cases[3].image[0x41] = 'X';
    cases[5].image.resize(0x40 + 88 + 3);
    cases[6].image[0x3f] = 0xff;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(core::PeChecksumOffset(c.image).has_value());
    }
}

TEST(PeChecksum, SumsWordsWithEndAroundCarryPlusTheSize) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t fieldOffset;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        // 0x0001 + 0xffff + 0x0002 = 0x10002, folded 0x0003, plus 6 bytes.
        {"carry folded back in", {0x01, 0x00, 0xff, 0xff, 0x02, 0x00}, 100, 0x0009},
        // A final odd byte is a word of its own.
        {"odd length", {0x01, 0x02, 0x03}, 100, 0x0201 + 0x03 + 3},
        // The field's four bytes count as zero wherever they lie, also at an odd offset.
        {"field left out",
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70},
         1,
         0x0010 + 0x6000 + 0x70 + 7},
        {"field at the end", {0x01, 0x00, 0xaa, 0xbb, 0xcc, 0xdd}, 2, 0x0001 + 6},
        {"empty", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::ComputePeChecksum(c.bytes, c.fieldOffset), c.expected);
    }
}

TEST(PeChecksum, StoredValueDoesNotChangeTheComputedOne) {
    std::vector<std::uint8_t> image = MinimalImage();
    image.push_back(0x5a); // odd length
    const std::size_t offset = *core::PeChecksumOffset(image);
    const std::uint32_t before = core::ComputePeChecksum(image, offset);
    image[offset] = 0x12;
    image[offset + 3] = 0x34;
    EXPECT_EQ(core::StoredPeChecksum(image, offset), 0x34000012u);
    EXPECT_EQ(core::ComputePeChecksum(image, offset), before);
    image[offset + 4] ^= 1; // the byte after the field does count
    EXPECT_NE(core::ComputePeChecksum(image, offset), before);
}

// Every way of cutting a file into three pieces (empty ones and odd lengths among them, the
// field split across pieces) gives the one-shot checksum.
TEST(PeChecksum, PiecesInAnyCutGiveTheOneShotChecksum) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t fieldOffset;
    };
    const Case cases[] = {
        {"odd size, field at an even offset", 97, 40},
        {"even size, field at an odd offset", 96, 41},
        {"field at the very end", 61, 57},
        {"field beyond the end", 50, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(c.size);
        std::uint32_t state = 12345;
        for (auto& byte : bytes) { // bytes with carries out of the 16-bit sum
            state = state * 1103515245 + 12345;
            byte = static_cast<std::uint8_t>(state >> 16 | 0x80);
        }
        const std::uint32_t whole = core::ComputePeChecksum(bytes, c.fieldOffset);
        const std::span<const std::uint8_t> all(bytes);
        for (std::size_t first = 0; first <= c.size; ++first) {
            for (std::size_t second = first; second <= c.size; ++second) {
                core::PeChecksumAccumulator sum(c.fieldOffset);
                sum.Add(all.subspan(0, first));
                sum.Add(all.subspan(first, second - first));
                sum.Add(all.subspan(second));
                ASSERT_EQ(sum.Result(), whole) << "cut at " << first << " and " << second;
                ASSERT_EQ(sum.size(), c.size);
            }
        }
    }
}

} // namespace
