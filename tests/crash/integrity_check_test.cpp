#include "crash/integrity_check.h"

#include "core/image/pe_checksum.h"
#include "tests/support/test_files.h"
#include "win/module_path.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using crash::IntegrityVerdict;

std::span<const std::uint8_t> Bytes(const std::string& file) {
    return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

// An image without a checksum offset is recorded as a failure, but the helper still returns 0,
// because a value-returning function cannot use the ASSERT macros.
std::size_t ChecksumOffset(const std::string& image) {
    const std::optional<std::size_t> offset = core::PeChecksumOffset(Bytes(image));
    EXPECT_TRUE(offset.has_value());
    return offset.value_or(0);
}

// A byte in the middle of the file, well away from the checksum field.
std::string WithByteChanged(std::string image) {
    // The changed byte has to lie beyond the four-byte field. Inside it, the stored value would
    // change instead of the content it covers.
    const std::size_t middle = image.size() / 2;
    EXPECT_GT(middle, ChecksumOffset(image) + 4);
    // XOR with a nonzero constant alters the byte whatever it held, so the copy is sure to differ.
    image[middle] = static_cast<char>(image[middle] ^ 0x5a);
    return image;
}

std::string WithStoredChecksum(std::string image, std::uint32_t value) {
    const std::size_t offset = ChecksumOffset(image);
    // The field is little-endian, lowest byte first: 0x00012345 is written as 45 23 01 00.
    for (std::size_t i = 0; i < 4; ++i) {
        image[offset + i] = static_cast<char>(value >> (8 * i));
    }
    return image;
}

class IntegrityCheck : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        const std::u16string self = win::ModulePath();
        const std::optional<std::string> bytes = test_support::ReadFileBytes(win::Wide(self));
        ASSERT_TRUE(bytes.has_value());
        image_ = *bytes;
        const std::size_t offset = ChecksumOffset(image_);
        // The linker stores the right checksum, which the rows below rely on.
        ASSERT_NE(core::StoredPeChecksum(Bytes(image_), offset), 0u);
        ASSERT_EQ(core::StoredPeChecksum(Bytes(image_), offset),
                  core::ComputePeChecksum(Bytes(image_), offset));
    }

    // Writes `bytes` to a new file in the folder and checks it.
    IntegrityVerdict Check(const std::string& bytes) {
        // The counter gives every call its own file, image0.exe, image1.exe and so on, so no case
        // can see what an earlier one left behind.
        const std::wstring path = folder_.File(L"image" + std::to_wstring(files_++) + L".exe");
        EXPECT_TRUE(test_support::WriteFileBytes(path, bytes));
        return crash::CheckImage(win::FromWide(path.c_str()));
    }

    test_support::TempFolder folder_;
    std::string image_;
    int files_ = 0;
};

TEST_F(IntegrityCheck, ComparesTheStoredChecksumWithTheFile) {
    const std::uint32_t stored = core::StoredPeChecksum(Bytes(image_), ChecksumOffset(image_));
    const struct {
        const char* name;
        std::string bytes;
        IntegrityVerdict expected;
    } cases[] = {
        {"unchanged copy", image_, IntegrityVerdict::ChecksumMatches},
        {"one byte changed", WithByteChanged(image_), IntegrityVerdict::Mismatch},
        {"one byte appended", image_ + '\0', IntegrityVerdict::Mismatch},
        {"last byte cut off", image_.substr(0, image_.size() - 1), IntegrityVerdict::Mismatch},
        {"stored value changed", WithStoredChecksum(image_, stored + 1),
         IntegrityVerdict::Mismatch},
        {"stored value 0", WithStoredChecksum(image_, 0), IntegrityVerdict::NoChecksum},
        {"stored value 0, byte changed", WithStoredChecksum(WithByteChanged(image_), 0),
         IntegrityVerdict::NoChecksum},
        {"changed and restamped",
         WithStoredChecksum(WithByteChanged(image_),
                            [&] {
                                // The sum is taken while the old value still stands in the field,
                                // and the new value is written over it afterwards. That can only
                                // match because a PE checksum leaves its own field out.
                                const std::string changed = WithByteChanged(image_);
                                return core::ComputePeChecksum(Bytes(changed),
                                                               ChecksumOffset(changed));
                            }()),
         IntegrityVerdict::ChecksumMatches},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.bytes), c.expected);
    }
}

TEST_F(IntegrityCheck, FilesThatAreNoPeImagePass) {
    std::string noSignature = image_;
    // Walks back from the checksum field over its 64-byte offset in the optional header, the
    // 20-byte file header and the 4-byte signature. With the signature at 128 the field is at 216,
    // and 216 - 64 - 20 - 4 is 128 again.
    noSignature[ChecksumOffset(image_) - 64 - 20 - 4] = 'X'; // "PE\0\0" becomes "XE\0\0"
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"text file", "This is not a program.\r\n"},
        {"only the DOS header", image_.substr(0, 64)},
        {"no PE signature", noSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.bytes), IntegrityVerdict::NotReadable);
    }
}

TEST_F(IntegrityCheck, FilesThatCannotBeOpenedPass) {
    const std::u16string folder = win::FromWide(folder_.path().c_str());
    // A missing file and a folder must give the same verdict as unreadable content, not a
    // mismatch.
    EXPECT_EQ(crash::CheckImage(folder + u"\\missing.exe"), IntegrityVerdict::NotReadable);
    EXPECT_EQ(crash::CheckImage(folder), IntegrityVerdict::NotReadable);
    EXPECT_EQ(crash::CheckImage(u""), IntegrityVerdict::NotReadable);

    // A file that another opener holds without any sharing.
    const std::wstring locked = folder_.File(L"locked.exe");
    // The content is a changed image on purpose: if the check did manage to read it, the verdict
    // would be Mismatch, so NotReadable shows that the open was refused.
    ASSERT_TRUE(test_support::WriteFileBytes(locked, WithByteChanged(image_)));
    // Share mode 0 refuses other opens for as long as this handle lives, so holder must stay in
    // scope until the check has run.
    const win::ScopedFileHandle holder(::CreateFileW(
        locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    EXPECT_EQ(crash::CheckImage(win::FromWide(locked.c_str())), IntegrityVerdict::NotReadable);
}

// A stand-in for the file's reads: yields `bytes` in pieces of at most `piece` bytes, and from
// byte `stopAt` on either fails or reports the file's end (the file shrank while it was read).
struct StandInReads {
    enum class Stop { Fails, FileEnds };
    const std::string& bytes;
    std::size_t piece;
    std::size_t stopAt;
    Stop stop;
    std::size_t position = 0;

    std::optional<std::size_t> operator()(std::span<std::uint8_t> buffer) {
        if (position >= stopAt) {
            return stop == Stop::Fails ? std::nullopt : std::optional<std::size_t>(0);
        }
        // A read is limited by the caller's buffer, the piece size and the distance to stopAt.
        // With pieces of 4096, stopAt 65537 and a large enough buffer, sixteen reads reach 65536,
        // the next yields one byte, and the one after that stops.
        const std::size_t n = std::min({buffer.size(), piece, stopAt - position});
        std::copy_n(bytes.data() + position, n, buffer.data());
        position += n;
        return n;
    }
};

TEST_F(IntegrityCheck, ReadsInPiecesOfAnySize) {
    const std::string changed = WithByteChanged(image_);
    // Odd sizes such as 1 and 7 split the 16-bit words that the checksum adds, so a word's halves
    // can arrive in different reads. The largest size leaves the buffer or the end of the data as
    // the limit.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093},
                                    std::size_t{65536}, std::size_t{1} << 30}) {
        SCOPED_TRACE(piece);
        // Stopping at the full size with Fails means that a read past the last byte would report
        // an error, so the verdict must not depend on one.
        EXPECT_EQ(crash::CheckImageContent(image_.size(), StandInReads{image_, piece, image_.size(),
                                                                       StandInReads::Stop::Fails}),
                  IntegrityVerdict::ChecksumMatches);
        EXPECT_EQ(
            crash::CheckImageContent(changed.size(), StandInReads{changed, piece, changed.size(),
                                                                  StandInReads::Stop::Fails}),
            IntegrityVerdict::Mismatch);
    }
}

// A changed file, so that only the failed read makes the check pass.
TEST_F(IntegrityCheck, AFileThatStopsBeingReadableOrShrinksWhileReadPasses) {
    const std::string changed = WithByteChanged(image_);
    const std::size_t size = changed.size();
    for (const auto stop : {StandInReads::Stop::Fails, StandInReads::Stop::FileEnds}) {
        // The points cover no data at all, both sides of 65536, the position just before the
        // changed byte (size / 2, as in WithByteChanged) and a single missing last byte.
        for (const std::size_t stopAt :
             {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
              std::size_t{65537}, size / 2, size - 1}) {
            SCOPED_TRACE(testing::Message()
                         << (stop == StandInReads::Stop::Fails ? "fails" : "ends") << " at "
                         << stopAt);
            EXPECT_EQ(crash::CheckImageContent(size, StandInReads{changed, 4096, stopAt, stop}),
                      IntegrityVerdict::NotReadable);
        }
    }
}

TEST_F(IntegrityCheck, ReadsTheRunningExecutable) {
    EXPECT_EQ(crash::CheckImage(win::ModulePath()), IntegrityVerdict::ChecksumMatches);
}

TEST_F(IntegrityCheck, ReadsAFileBeyondMaxPath) {
    std::u16string path = win::FromWide(folder_.path().c_str());
    std::vector<std::u16string> folders;
    // Each round adds 33 characters, so a 40-character start ends at 337 after nine folders, well
    // beyond MAX_PATH (260). The folders are made one by one because CreateDirectoryW creates only
    // the last component.
    while (path.size() < 320) {
        path += u"\\a_folder_with_a_rather_long_name";
        folders.push_back(path);
        ASSERT_TRUE(::CreateDirectoryW(win::Wide(win::ExtendedLengthPath(path)), nullptr));
    }
    const std::u16string file = path + u"\\InsurLauncher.exe";
    const std::string changed = WithByteChanged(image_);
    const struct {
        const char* name;
        const std::string& bytes;
        IntegrityVerdict expected;
    } cases[] = {
        {"unchanged", image_, IntegrityVerdict::ChecksumMatches},
        {"changed", changed, IntegrityVerdict::Mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test writes through the extended-length form but hands CheckImage the plain path, so
        // the check itself has to cope with the length.
        ASSERT_TRUE(test_support::WriteFileBytes(
            reinterpret_cast<const wchar_t*>(win::ExtendedLengthPath(file).c_str()), c.bytes));
        EXPECT_EQ(crash::CheckImage(file), c.expected);
    }
    // The temporary folder's clean-up cannot reach this deep.
    ::DeleteFileW(win::Wide(win::ExtendedLengthPath(file)));
    // Deepest first, because RemoveDirectoryW removes only empty folders.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        ::RemoveDirectoryW(win::Wide(win::ExtendedLengthPath(*folder)));
    }
}

} // namespace
