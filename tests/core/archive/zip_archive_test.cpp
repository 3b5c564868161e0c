#include "core/archive/zip_archive.h"

#include "tests/core/archive/zip_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::ZipError;

// The inputs of the fixtures, made the same way the Python that compressed them made them.
std::vector<std::uint8_t> Text() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "The quick brown fox " + std::to_string(i) + " jumps over the lazy dog " +
                std::to_string(i * 7 % 13) + "\n";
    }
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Far() {
    std::vector<std::uint8_t> random;
    std::uint32_t x = 1;
    for (int i = 0; i < 400; ++i) {
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        random.push_back(static_cast<std::uint8_t>('a' + (x >> 16) % 26));
    }
    std::vector<std::uint8_t> data = random;
    data.insert(data.end(), 30000, '-');
    data.insert(data.end(), random.begin(), random.end());
    data.insert(data.end(), 1000, 'x');
    return data;
}

std::vector<std::uint8_t> Hello() {
    const std::string text = "hello, hello, hello deflate";
    return {text.begin(), text.end()};
}

// Deflate streams written bit by bit, for what no compressor writes.
class BitWriter {
public:
    void Bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            Bit((value >> i) & 1u);
        }
    }
    // A Huffman code goes out from its highest bit.
    void Code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) {
            Bit((code >> i) & 1u);
        }
    }
    // A literal/length symbol of the fixed code.
    void Fixed(unsigned symbol) {
        if (symbol < 144) {
            Code(0x30 + symbol, 8);
        } else if (symbol < 256) {
            Code(0x190 + symbol - 144, 9);
        } else if (symbol < 280) {
            Code(symbol - 256, 7);
        } else {
            Code(0xc0 + symbol - 280, 8);
        }
    }
    std::vector<std::uint8_t> bytes;

private:
    void Bit(unsigned bit) {
        if (used_ % 8 == 0) {
            bytes.push_back(0);
        }
        bytes.back() |= static_cast<std::uint8_t>(bit << (used_ % 8));
        ++used_;
    }
    unsigned used_ = 0;
};

TEST(Inflate, ReproducesWhatZlibCompressed) {
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& stream;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"stored", zip_fixtures::kStored, Hello()},
        {"fixed", zip_fixtures::kFixed, Hello()},
        {"dynamic", zip_fixtures::kDynamic, Text()},
        {"far back-references", zip_fixtures::kFar, Far()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(core::Inflate(c.stream, core::kMaxZipMemberSize, out), ZipError::None);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Inflate, RefusesOutputBeyondTheLimit) {
    std::vector<std::uint8_t> out;
    const std::size_t size = Far().size();
    EXPECT_EQ(core::Inflate(zip_fixtures::kFar, size, out), ZipError::None);
    EXPECT_EQ(core::Inflate(zip_fixtures::kFar, size - 1, out), ZipError::TooLarge);
    EXPECT_LE(out.size(), size - 1);
    EXPECT_EQ(core::Inflate(zip_fixtures::kStored, Hello().size() - 1, out), ZipError::TooLarge);
}

TEST(Inflate, EveryCutShortStreamFails) {
    for (const auto* stream : {&zip_fixtures::kStored, &zip_fixtures::kFixed,
                               &zip_fixtures::kDynamic, &zip_fixtures::kFar}) {
        for (std::size_t size = 0; size < stream->size(); ++size) {
            SCOPED_TRACE(size);
            std::vector<std::uint8_t> out;
            const std::span<const std::uint8_t> cut(stream->data(), size);
            EXPECT_EQ(core::Inflate(cut, core::kMaxZipMemberSize, out), ZipError::BadData);
        }
    }
}

TEST(Inflate, RejectsMalformedStreams) {
    std::vector<std::vector<std::uint8_t>> streams;
    BitWriter reserved; // block type 3
    reserved.Bits(1, 1);
    reserved.Bits(3, 2);
    streams.push_back(reserved.bytes);
    streams.push_back({0x01, 0x05, 0x00, 0xfb, 0xff, 'a', 'b', 'c', 'd', 'e'}); // NLEN wrong
    BitWriter tooFar; // a copy from before the output's start
    tooFar.Bits(1, 1);
    tooFar.Bits(1, 2);
    tooFar.Fixed('a');
    tooFar.Fixed(257); // length 3
    tooFar.Code(1, 5); // distance 2
    tooFar.Fixed(256);
    streams.push_back(tooFar.bytes);
    BitWriter meaningless; // length symbol 286
    meaningless.Bits(1, 1);
    meaningless.Bits(1, 2);
    meaningless.Fixed('a');
    meaningless.Fixed(286);
    meaningless.Code(0, 5);
    meaningless.Fixed(256);
    streams.push_back(meaningless.bytes);
    BitWriter distance30; // distance codes 30 and 31 mean nothing either
    distance30.Bits(1, 1);
    distance30.Bits(1, 2);
    distance30.Fixed('a');
    distance30.Fixed(257);
    distance30.Code(30, 5);
    distance30.Fixed(256);
    streams.push_back(distance30.bytes);
    BitWriter oversubscribed; // 19 code-length codes of one bit each
    oversubscribed.Bits(1, 1);
    oversubscribed.Bits(2, 2);
    oversubscribed.Bits(0, 5);
    oversubscribed.Bits(0, 5);
    oversubscribed.Bits(15, 4);
    for (int i = 0; i < 19; ++i) {
        oversubscribed.Bits(1, 3);
    }
    streams.push_back(oversubscribed.bytes);
    BitWriter repeatFirst; // "repeat the previous length" with none before it
    repeatFirst.Bits(1, 1);
    repeatFirst.Bits(2, 2);
    repeatFirst.Bits(0, 5);
    repeatFirst.Bits(0, 5);
    repeatFirst.Bits(0, 4); // the lengths of 16, 17, 18 and 0
    repeatFirst.Bits(1, 3); // 16: one bit, code 1
    repeatFirst.Bits(0, 3);
    repeatFirst.Bits(0, 3);
    repeatFirst.Bits(1, 3); // 0: one bit, code 0
    repeatFirst.Code(1, 1);
    repeatFirst.Bits(0, 2);
    streams.push_back(repeatFirst.bytes);
    BitWriter noEnd; // every length 0, so symbol 256 has no code
    noEnd.Bits(1, 1);
    noEnd.Bits(2, 2);
    noEnd.Bits(0, 5);
    noEnd.Bits(0, 5);
    noEnd.Bits(0, 4);
    noEnd.Bits(0, 3);
    noEnd.Bits(0, 3);
    noEnd.Bits(1, 3); // 18: one bit, code 1 (an incomplete code)
    noEnd.Bits(0, 3);
    noEnd.Code(1, 1);
    noEnd.Bits(127, 7); // 138 zeros, past the 258 lengths
    streams.push_back(noEnd.bytes);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(core::Inflate(streams[i], core::kMaxZipMemberSize, out), ZipError::BadData);
    }
}

std::vector<std::uint8_t> Extract(const core::ZipArchive& archive, const core::ZipMember& member,
                                  ZipError expected = ZipError::None) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(archive.Extract(member, out), expected) << member.name;
    return out;
}

TEST(ZipArchive, ReadsTheMembersPythonWrote) {
    ZipError error = ZipError::BadData;
    const auto archive = core::ZipArchive::Open(zip_fixtures::kZip, error);
    ASSERT_TRUE(archive) << core::ZipErrorText(error);
    ASSERT_EQ(archive->Members().size(), 4u);
    const auto& members = archive->Members();
    EXPECT_EQ(members[0].name, "debug/");
    EXPECT_EQ(members[1].name, "debug/InsurLauncher.exe");
    EXPECT_EQ(members[1].method, 8);
    EXPECT_EQ(members[2].method, 0);
    EXPECT_TRUE(Extract(*archive, members[0]).empty());
    EXPECT_EQ(Extract(*archive, members[1]), Text());
    EXPECT_EQ(Extract(*archive, members[2]), Hello());
    EXPECT_EQ(Extract(*archive, members[3]), Far());

    const auto found = archive->FindByFileName("insurlauncher.EXE");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &members[1]);
    EXPECT_TRUE(archive->FindByFileName("debug").empty()) << "a folder is no file";
    EXPECT_TRUE(archive->FindByFileName("launcher.exe").empty());
}

TEST(ZipArchive, TakesSizesFromTheDirectoryWhenTheDataCarriesThem) {
    ZipError error = ZipError::None;
    const auto archive = core::ZipArchive::Open(zip_fixtures::kStreamedZip, error);
    ASSERT_TRUE(archive) << core::ZipErrorText(error);
    ASSERT_EQ(archive->Members().size(), 1u);
    EXPECT_NE(archive->Members()[0].flags & 8, 0);
    EXPECT_EQ(Extract(*archive, archive->Members()[0]), Text());
}

TEST(ZipArchive, ReadsThe64BitRecords) {
    std::vector<std::uint8_t> bytes = zip_fixtures::kZip64;
    for (const bool saturated : {false, true}) {
        SCOPED_TRACE(saturated);
        if (saturated) { // the end record then defers to the 64-bit one for the offset
            std::fill_n(bytes.end() - 6, 4, 0xff);
        }
        ZipError error = ZipError::None;
        const auto archive = core::ZipArchive::Open(bytes, error);
        ASSERT_TRUE(archive) << core::ZipErrorText(error);
        ASSERT_EQ(archive->Members().size(), 2u);
        EXPECT_EQ(archive->Members()[1].size, Text().size());
        EXPECT_EQ(Extract(*archive, archive->Members()[0]), Hello());
        EXPECT_EQ(Extract(*archive, archive->Members()[1]), Text());
    }
}

// Offsets into kZip, found from its own records.
std::size_t Find(const std::vector<std::uint8_t>& bytes, std::uint32_t signature, std::size_t nth) {
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        const std::uint32_t value = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                    static_cast<std::uint32_t>(bytes[at + 3]) << 24;
        if (value == signature && nth-- == 0) {
            return at;
        }
    }
    ADD_FAILURE() << "no such record";
    return 0;
}

constexpr std::uint32_t kCentral = 0x02014b50;
constexpr std::uint32_t kEnd = 0x06054b50;

TEST(ZipArchive, ReportsDamageToTheDirectoryAndTheData) {
    const std::size_t launcher = Find(zip_fixtures::kZip, kCentral, 1);
    const std::size_t end = Find(zip_fixtures::kZip, kEnd, 0);
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        ZipError open;    // from Open
        ZipError extract; // from extracting the launcher's member, when Open succeeded
    };
    const Case cases[] = {
        {"no end record", end, 'Q', ZipError::NotAZip, ZipError::None},
        {"directory past the end", end + 19, 0x7f, ZipError::BadDirectory, ZipError::None},
        {"more entries than written", end + 10, 9, ZipError::BadDirectory, ZipError::None},
        {"split over disks", end + 4, 1, ZipError::Unsupported, ZipError::None},
        {"encrypted", launcher + 8, 1, ZipError::None, ZipError::Unsupported},
        {"another method", launcher + 10, 12, ZipError::None, ZipError::Unsupported},
        {"wrong CRC", launcher + 16, 0, ZipError::None, ZipError::ChecksumMismatch},
        {"size too small", launcher + 24, 1, ZipError::None, ZipError::SizeMismatch},
        {"size too large", launcher + 26, 1, ZipError::None, ZipError::SizeMismatch},
        {"local header elsewhere", launcher + 42, 3, ZipError::None, ZipError::BadDirectory},
        {"local header far off", launcher + 45, 0x40, ZipError::None, ZipError::BadDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = zip_fixtures::kZip;
        bytes[c.at] = c.value;
        // An entry count that disagrees with the count on this disk reads as a split archive.
        if (c.at == end + 10) {
            bytes[end + 8] = c.value;
        }
        ZipError error = ZipError::None;
        const auto archive = core::ZipArchive::Open(bytes, error);
        EXPECT_EQ(error, c.open);
        if (c.open != ZipError::None) {
            EXPECT_FALSE(archive);
            continue;
        }
        ASSERT_TRUE(archive);
        Extract(*archive, archive->Members()[1], c.extract);
    }
}

TEST(ZipArchive, RefusesAMemberLargerThanTheCap) {
    ZipError error = ZipError::None;
    const auto archive = core::ZipArchive::Open(zip_fixtures::kZip, error);
    ASSERT_TRUE(archive);
    std::vector<std::uint8_t> out;
    const core::ZipMember& far = archive->Members()[3];
    EXPECT_EQ(archive->Extract(far, out, Far().size() - 1), ZipError::TooLarge);
    EXPECT_EQ(archive->Extract(far, out, Far().size()), ZipError::None);
}

TEST(ZipArchive, NeverReadsOutsideACutArchive) {
    for (std::size_t size = 0; size < zip_fixtures::kZip.size(); ++size) {
        SCOPED_TRACE(size);
        const std::span<const std::uint8_t> cut(zip_fixtures::kZip.data(), size);
        ZipError error = ZipError::None;
        const auto archive = core::ZipArchive::Open(cut, error);
        // A cut loses the end record, whose comment reaches to the end, or part of its comment.
        EXPECT_FALSE(archive);
        EXPECT_NE(error, ZipError::None);
    }
}

} // namespace
