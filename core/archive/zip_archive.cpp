#include "core/archive/zip_archive.h"

#include "core/byte_reader.h"
#include "core/report/bug_report_format.h"

#include <algorithm>
#include <array>

namespace core {
namespace {

constexpr unsigned kMaxCodeBits = 15;

// LSB-first bit reading as deflate packs it. Reading past the end sets `failed` and yields
// zeros, so a decoder can check once per symbol.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t Bits(unsigned count) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(Bit()) << i;
        }
        return value;
    }

    unsigned Bit() {
        if (bitCount_ == 0) {
            if (next_ >= bytes_.size()) {
                failed = true;
                return 0;
            }
            byte_ = bytes_[next_++];
            bitCount_ = 8;
        }
        const unsigned bit = byte_ & 1u;
        byte_ >>= 1;
        --bitCount_;
        return bit;
    }

    void AlignToByte() { bitCount_ = 0; }

    // `count` whole bytes after alignment; empty when fewer remain.
    std::span<const std::uint8_t> Bytes(std::size_t count) {
        if (bytes_.size() - next_ < count) {
            failed = true;
            return {};
        }
        const auto taken = bytes_.subspan(next_, count);
        next_ += count;
        return taken;
    }

    bool failed = false;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
    std::uint32_t byte_ = 0;
    unsigned bitCount_ = 0;
};

// A canonical Huffman code given by its code lengths: how many codes each length has, and the
// symbols in code order. Decoding walks the lengths, since canonical codes of one length are
// consecutive numbers.
class Huffman {
public:
    // False when the lengths are over-subscribed (more codes than the bits allow). An
    // incomplete code is accepted; its unused bit patterns fail when met.
    bool Build(std::span<const std::uint8_t> lengths) {
        counts_.fill(0);
        for (const std::uint8_t length : lengths) {
            ++counts_[length];
        }
        counts_[0] = 0;
        int left = 1;
        for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
            left = left * 2 - counts_[bits];
            if (left < 0) {
                return false;
            }
        }
        std::array<std::uint16_t, kMaxCodeBits + 2> start{};
        for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
            start[bits + 1] = static_cast<std::uint16_t>(start[bits] + counts_[bits]);
        }
        symbols_.assign(lengths.size(), 0);
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            if (lengths[symbol] != 0) {
                symbols_[start[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
            }
        }
        return true;
    }

    // The next symbol, or -1 for a bit pattern that is no code or a stream cut short.
    int Decode(BitReader& in) const {
        int code = 0;  // the bits read so far
        int first = 0; // the first code of the current length
        int index = 0; // that code's position in symbols_
        for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
            code |= static_cast<int>(in.Bit());
            if (in.failed) {
                return -1;
            }
            const int count = counts_[bits];
            if (code - first < count) {
                return symbols_[static_cast<std::size_t>(index + code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, kMaxCodeBits + 1> counts_{};
    std::vector<std::uint16_t> symbols_;
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The symbols of one compressed block up to its end-of-block code.
ZipError InflateBlock(BitReader& in, const Huffman& literals, const Huffman& distances,
                      std::size_t limit, std::vector<std::uint8_t>& out) {
    for (;;) {
        const int symbol = literals.Decode(in);
        if (symbol < 0) {
            return ZipError::BadData;
        }
        if (symbol < 256) {
            if (out.size() >= limit) {
                return ZipError::TooLarge;
            }
            out.push_back(static_cast<std::uint8_t>(symbol));
            continue;
        }
        if (symbol == 256) {
            return ZipError::None;
        }
        const auto lengthCode = static_cast<std::size_t>(symbol - 257);
        if (lengthCode >= kLengthBase.size()) {
            return ZipError::BadData; // 286 and 287 take part in the code but mean nothing
        }
        const std::size_t length = kLengthBase[lengthCode] + in.Bits(kLengthExtra[lengthCode]);
        const int distanceCode = distances.Decode(in);
        if (distanceCode < 0 || static_cast<std::size_t>(distanceCode) >= kDistanceBase.size()) {
            return ZipError::BadData;
        }
        const std::size_t distance =
            kDistanceBase[static_cast<std::size_t>(distanceCode)] +
            in.Bits(kDistanceExtra[static_cast<std::size_t>(distanceCode)]);
        if (in.failed || distance > out.size()) {
            return ZipError::BadData;
        }
        if (limit - out.size() < length) {
            return ZipError::TooLarge;
        }
        // Byte by byte: the copy may overlap what it writes (a distance shorter than the length).
        const std::size_t from = out.size() - distance;
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(out[from + i]);
        }
    }
}

bool BuildFixed(Huffman& literals, Huffman& distances) {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    std::array<std::uint8_t, 30> distanceLengths{};
    distanceLengths.fill(5);
    return literals.Build(lengths) && distances.Build(distanceLengths);
}

// The two codes of a dynamic block, sent as code lengths that are themselves coded.
ZipError ReadDynamicCodes(BitReader& in, Huffman& literals, Huffman& distances) {
    const std::size_t literalCount = in.Bits(5) + 257;
    const std::size_t distanceCount = in.Bits(5) + 1;
    const std::size_t lengthCodeCount = in.Bits(4) + 4;
    if (in.failed || literalCount > 286 || distanceCount > 30) {
        return ZipError::BadData;
    }
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> lengthLengths{};
    for (std::size_t i = 0; i < lengthCodeCount; ++i) {
        lengthLengths[kOrder[i]] = static_cast<std::uint8_t>(in.Bits(3));
    }
    Huffman lengthCode;
    if (in.failed || !lengthCode.Build(lengthLengths)) {
        return ZipError::BadData;
    }
    std::array<std::uint8_t, 286 + 30> lengths{};
    const std::size_t total = literalCount + distanceCount;
    for (std::size_t i = 0; i < total;) {
        const int symbol = lengthCode.Decode(in);
        if (symbol < 0) {
            return ZipError::BadData;
        }
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        std::size_t repeat = 0;
        if (symbol == 16) {
            if (i == 0) {
                return ZipError::BadData; // nothing to repeat
            }
            value = lengths[i - 1];
            repeat = 3 + in.Bits(2);
        } else if (symbol == 17) {
            repeat = 3 + in.Bits(3);
        } else {
            repeat = 11 + in.Bits(7);
        }
        if (in.failed || total - i < repeat) {
            return ZipError::BadData;
        }
        std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
        i += repeat;
    }
    if (lengths[256] == 0) {
        return ZipError::BadData; // a block that could never end
    }
    const std::span<const std::uint8_t> all(lengths.data(), total);
    if (!literals.Build(all.first(literalCount)) || !distances.Build(all.subspan(literalCount))) {
        return ZipError::BadData;
    }
    return ZipError::None;
}

} // namespace

std::string_view ZipErrorText(ZipError error) noexcept {
    switch (error) {
    case ZipError::None:
        return "no error";
    case ZipError::NotAZip:
        return "is not a ZIP archive";
    case ZipError::BadDirectory:
        return "has a damaged directory";
    case ZipError::Unsupported:
        return "uses an unsupported ZIP feature";
    case ZipError::TooLarge:
        return "holds a member too large to unpack";
    case ZipError::BadData:
        return "holds damaged compressed data";
    case ZipError::SizeMismatch:
        return "holds a member of the wrong size";
    case ZipError::ChecksumMismatch:
        return "holds a member whose CRC-32 does not match";
    }
    return "unknown error";
}

ZipError Inflate(std::span<const std::uint8_t> input, std::size_t limit,
                 std::vector<std::uint8_t>& output) {
    output.clear();
    BitReader in(input);
    Huffman literals;
    Huffman distances;
    for (bool last = false; !last;) {
        last = in.Bit() != 0;
        const std::uint32_t type = in.Bits(2);
        if (in.failed) {
            return ZipError::BadData;
        }
        ZipError error = ZipError::None;
        if (type == 0) {
            in.AlignToByte();
            const std::span<const std::uint8_t> header = in.Bytes(4);
            if (in.failed) {
                return ZipError::BadData;
            }
            const std::size_t length = header[0] | (header[1] << 8);
            const std::size_t complement = header[2] | (header[3] << 8);
            if ((length ^ 0xffffu) != complement) {
                return ZipError::BadData;
            }
            const std::span<const std::uint8_t> stored = in.Bytes(length);
            if (in.failed) {
                return ZipError::BadData;
            }
            if (limit - output.size() < length) {
                return ZipError::TooLarge;
            }
            output.insert(output.end(), stored.begin(), stored.end());
        } else if (type == 1) {
            BuildFixed(literals, distances);
            error = InflateBlock(in, literals, distances, limit, output);
        } else if (type == 2) {
            error = ReadDynamicCodes(in, literals, distances);
            if (error == ZipError::None) {
                error = InflateBlock(in, literals, distances, limit, output);
            }
        } else {
            return ZipError::BadData;
        }
        if (error != ZipError::None) {
            return error;
        }
    }
    return ZipError::None;
}

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The end record, found from the back: it is last but for a comment of up to 64 KiB, and the
// comment may itself hold the signature, so the first candidate whose comment reaches exactly
// to the end wins.
std::optional<Directory> FindDirectory(std::span<const std::uint8_t> bytes, ZipError& error) {
    if (bytes.size() < kEndSize) {
        error = ZipError::NotAZip;
        return std::nullopt;
    }
    const std::size_t lowest =
        bytes.size() - kEndSize - std::min<std::size_t>(bytes.size() - kEndSize, 0xffff);
    for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
        ByteReader end(bytes, at);
        if (end.U32() != kEndSignature) {
            continue;
        }
        const std::uint16_t disk = end.U16();
        const std::uint16_t directoryDisk = end.U16();
        const std::uint16_t entriesHere = end.U16();
        Directory directory;
        directory.entries = end.U16();
        directory.size = end.U32();
        directory.offset = end.U32();
        const std::uint16_t commentSize = end.U16();
        if (at + kEndSize + commentSize != bytes.size()) {
            continue;
        }
        if (disk != 0 || directoryDisk != 0 || entriesHere != directory.entries) {
            error = ZipError::Unsupported;
            return std::nullopt;
        }
        const bool saturated = directory.entries == 0xffff || directory.size == 0xffffffffu ||
                               directory.offset == 0xffffffffu;
        if (saturated && at >= 20) {
            ByteReader locator(bytes, at - 20);
            if (locator.U32() == kEnd64LocatorSignature) {
                locator.U32(); // the disk of the 64-bit record
                const std::uint64_t recordAt = locator.U64();
                if (recordAt > bytes.size()) {
                    error = ZipError::BadDirectory;
                    return std::nullopt;
                }
                ByteReader end64(bytes, static_cast<std::size_t>(recordAt));
                if (end64.U32() != kEnd64Signature) {
                    error = ZipError::BadDirectory;
                    return std::nullopt;
                }
                end64.U64(); // the record's size
                end64.U16(); // version made by
                end64.U16(); // version needed
                end64.U32(); // this disk
                end64.U32(); // the directory's disk
                end64.U64(); // entries on this disk
                directory.entries = end64.U64();
                directory.size = end64.U64();
                directory.offset = end64.U64();
                if (!end64.Ok()) {
                    error = ZipError::BadDirectory;
                    return std::nullopt;
                }
            }
        }
        if (directory.offset > bytes.size() || directory.size > bytes.size() - directory.offset) {
            error = ZipError::BadDirectory;
            return std::nullopt;
        }
        return directory;
    }
    error = ZipError::NotAZip;
    return std::nullopt;
}

// The 64-bit values of a central entry whose 32-bit fields are saturated, from its extra
// field; they come in a fixed order, each only when its field is saturated.
bool ReadZip64Extra(std::span<const std::uint8_t> extra, ZipMember& member, bool sizeSaturated,
                    bool compressedSaturated, bool offsetSaturated) {
    ByteReader fields(extra);
    while (fields.Remaining() >= 4) {
        const std::uint16_t id = fields.U16();
        const std::uint16_t size = fields.U16();
        if (fields.Remaining() < size) {
            return false;
        }
        if (id != 0x0001) {
            fields = ByteReader(extra, fields.Offset() + size);
            continue;
        }
        ByteReader values(extra.subspan(fields.Offset(), size));
        if (sizeSaturated) {
            member.size = values.U64();
        }
        if (compressedSaturated) {
            member.compressedSize = values.U64();
        }
        if (offsetSaturated) {
            member.localHeader = values.U64();
        }
        return values.Ok();
    }
    return !(sizeSaturated || compressedSaturated || offsetSaturated);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::optional<ZipArchive> ZipArchive::Open(std::span<const std::uint8_t> bytes, ZipError& error) {
    error = ZipError::None;
    const std::optional<Directory> directory = FindDirectory(bytes, error);
    if (!directory) {
        return std::nullopt;
    }
    ZipArchive archive(bytes);
    const auto records = bytes.subspan(static_cast<std::size_t>(directory->offset),
                                       static_cast<std::size_t>(directory->size));
    // Each entry takes at least its fixed part, which bounds what a lying count can reserve.
    archive.members_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(directory->entries, records.size() / kCentralSize)));
    ByteReader in(records);
    for (std::uint64_t i = 0; i < directory->entries; ++i) {
        if (in.U32() != kCentralSignature) {
            error = ZipError::BadDirectory;
            return std::nullopt;
        }
        ZipMember member;
        in.U16(); // version made by
        in.U16(); // version needed
        member.flags = in.U16();
        member.method = in.U16();
        in.U32(); // time and date
        member.crc = in.U32();
        const std::uint32_t compressed = in.U32();
        const std::uint32_t size = in.U32();
        const std::uint16_t nameSize = in.U16();
        const std::uint16_t extraSize = in.U16();
        const std::uint16_t commentSize = in.U16();
        in.U16(); // disk
        in.U16(); // internal attributes
        in.U32(); // external attributes
        const std::uint32_t local = in.U32();
        const std::size_t namesAt = in.Offset();
        if (!in.Ok() || in.Remaining() < std::size_t{nameSize} + extraSize + commentSize) {
            error = ZipError::BadDirectory;
            return std::nullopt;
        }
        member.name.assign(reinterpret_cast<const char*>(records.data() + namesAt), nameSize);
        member.compressedSize = compressed;
        member.size = size;
        member.localHeader = local;
        if (!ReadZip64Extra(records.subspan(namesAt + nameSize, extraSize), member,
                            size == 0xffffffffu, compressed == 0xffffffffu, local == 0xffffffffu)) {
            error = ZipError::BadDirectory;
            return std::nullopt;
        }
        in = ByteReader(records, namesAt + nameSize + extraSize + commentSize);
        archive.members_.push_back(std::move(member));
    }
    return archive;
}

std::vector<const ZipMember*> ZipArchive::FindByFileName(std::string_view fileName) const {
    std::vector<const ZipMember*> found;
    for (const ZipMember& member : members_) {
        const std::string_view name = member.name;
        const std::size_t slash = name.find_last_of("/\\");
        const std::string_view last =
            slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (!last.empty() && EqualsIgnoringCase(last, fileName)) {
            found.push_back(&member);
        }
    }
    return found;
}

ZipError ZipArchive::Extract(const ZipMember& member, std::vector<std::uint8_t>& output,
                             std::size_t limit) const {
    output.clear();
    if ((member.flags & 1u) != 0 || (member.method != 0 && member.method != 8)) {
        return ZipError::Unsupported;
    }
    if (member.size > limit) {
        return ZipError::TooLarge;
    }
    if (member.localHeader > bytes_.size()) {
        return ZipError::BadDirectory;
    }
    ByteReader local(bytes_, static_cast<std::size_t>(member.localHeader));
    if (local.U32() != kLocalSignature) {
        return ZipError::BadDirectory;
    }
    local = ByteReader(bytes_, static_cast<std::size_t>(member.localHeader) + kLocalSize - 4);
    const std::uint16_t nameSize = local.U16();
    const std::uint16_t extraSize = local.U16();
    // Sizes and CRC come from the directory: a streaming writer leaves them out of the local
    // header and puts them after the data.
    if (!local.Ok() || local.Remaining() < std::size_t{nameSize} + extraSize ||
        local.Remaining() - nameSize - extraSize < member.compressedSize) {
        return ZipError::BadDirectory;
    }
    const auto data = bytes_.subspan(local.Offset() + nameSize + extraSize,
                                     static_cast<std::size_t>(member.compressedSize));
    const auto size = static_cast<std::size_t>(member.size);
    if (member.method == 0) {
        if (member.compressedSize != member.size) {
            return ZipError::SizeMismatch;
        }
        output.assign(data.begin(), data.end());
    } else {
        output.reserve(size);
        // One byte more than the directory says, to tell a longer stream from an exact one.
        const ZipError error = Inflate(data, size + 1, output);
        if (error == ZipError::TooLarge) {
            return ZipError::SizeMismatch;
        }
        if (error != ZipError::None) {
            return error;
        }
        if (output.size() != size) {
            return ZipError::SizeMismatch;
        }
    }
    Crc32 crc;
    crc.Update(output);
    if (crc.Value() != member.crc) {
        return ZipError::ChecksumMismatch;
    }
    return ZipError::None;
}

} // namespace core
