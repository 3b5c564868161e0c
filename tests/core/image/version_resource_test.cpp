#include "core/image/version_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, static_cast<std::uint16_t>(value));
    Put16(out, static_cast<std::uint16_t>(value >> 16));
}

// A version resource as the resource compiler lays it out: 6.1.7601.17514, then a string table
// that the fixed part's reader must skip.
struct Resource {
    std::u16string key = u"VS_VERSION_INFO";
    std::uint16_t valueLength = 52;
    std::uint32_t signature = 0xFEEF04BD;

    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> out;
        Put16(out, 0); // the length, set below
        Put16(out, valueLength);
        Put16(out, 0);
        for (const char16_t unit : key) {
            Put16(out, unit);
        }
        Put16(out, 0);
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
        Put32(out, signature);
        Put32(out, 0x00010000);
        Put32(out, 0x00060001); // 6.1
        Put32(out, 0x1DB1446A); // 7601.17514
        for (int i = 0; i < 9; ++i) {
            Put32(out, 0);
        }
        for (const char16_t unit : std::u16string(u"StringFileInfo")) {
            Put16(out, unit);
        }
        out[0] = static_cast<std::uint8_t>(out.size());
        out[1] = static_cast<std::uint8_t>(out.size() >> 8);
        return out;
    }
};

TEST(VersionResource, ReadsTheFixedPartsFileVersion) {
    const std::vector<std::uint8_t> bytes = Resource{}.Bytes();
    const auto version = core::FixedFileVersion(bytes);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->mostSignificant, 0x00060001u);
    EXPECT_EQ(version->leastSignificant, 0x1DB1446Au);
}

TEST(VersionResource, AnythingElseHoldsNoVersion) {
    const std::vector<std::uint8_t> whole = Resource{}.Bytes();
    Resource otherKey;
    otherKey.key = u"VS_VERSION_INFX";
    Resource shortKey;
    shortKey.key = u"VS_VERSION";
    Resource noValue;
    noValue.valueLength = 0;
    Resource badSignature;
    badSignature.signature = 0xFEEF04BC;
    std::vector<std::uint8_t> longer = whole;
    longer[0] = static_cast<std::uint8_t>(whole.size() + 1); // claims more than there is
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut inside the key", {whole.begin(), whole.begin() + 20}},
        {"cut inside the fixed part", {whole.begin(), whole.begin() + 60}},
        {"another key", otherKey.Bytes()},
        {"a shorter key", shortKey.Bytes()},
        {"no value", noValue.Bytes()},
        {"a wrong signature", badSignature.Bytes()},
        {"a length past the end", longer},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(core::FixedFileVersion(row.bytes));
    }
}

} // namespace
