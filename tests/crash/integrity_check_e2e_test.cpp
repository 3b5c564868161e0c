// The start-up integrity check of the shipped InsurLauncher.exe, driven as a user meets it: a
// copy of the program with one byte changed shows the message box, which is read from its
// controls and dismissed with its OK button.
#include "core/image/pe_checksum.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/window_search.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// What a start of the launcher showed and how it ended.
struct Outcome {
    bool boxShown = false;
    std::wstring caption;
    std::vector<std::wstring> texts; // the non-empty static controls of the box
    bool dismissedWithOk = false;
    bool ended = false;
    DWORD exitCode = 0;
};

using test_support::ClassOf;
using test_support::TextOf;

std::vector<std::wstring> StaticTextsOf(HWND box) {
    std::vector<std::wstring> texts;
    for (const HWND child : test_support::ChildrenOf(box)) {
        if (ClassOf(child) == L"Static" && !TextOf(child).empty()) {
            texts.push_back(TextOf(child));
        }
    }
    return texts;
}

class IntegrityCheckEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        const std::optional<std::string> shipped =
            test_support::ReadFileBytes(test_support::SiblingPath(L"InsurLauncher.exe"));
        ASSERT_TRUE(shipped.has_value());
        image_ = *shipped;
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(image_.data()), image_.size());
        const std::optional<std::size_t> offset = core::PeChecksumOffset(bytes);
        ASSERT_TRUE(offset.has_value());
        checksumOffset_ = *offset;
        // The build stamps the shipped file; an unstamped one would prove nothing here.
        ASSERT_NE(core::StoredPeChecksum(bytes, checksumOffset_), 0u);
        ASSERT_EQ(core::StoredPeChecksum(bytes, checksumOffset_),
                  core::ComputePeChecksum(bytes, checksumOffset_));

        ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"standin_companion.exe").c_str(),
                                folder_.File(L"ZelvoInsur.exe").c_str(), FALSE));
        source_ = folder_.File(L"source.bin");
        ASSERT_TRUE(test_support::WriteFileBytes(source_, std::string(600, 'F') + "tail"));
        log_ = folder_.File(L"companion.log");
    }

    // The shipped image with one byte changed in the padding that ends a section's raw data,
    // which the loader never maps, so the copy still runs as before.
    std::string WithPaddingByteChanged() const {
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(image_[at]) |
                                              static_cast<std::uint8_t>(image_[at + 1]) << 8);
        };
        const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        const std::size_t fileHeader = checksumOffset_ - 64 - 20;
        const std::size_t sections = fileHeader + 20 + u16(fileHeader + 16);
        for (std::uint32_t i = 0; i < u16(fileHeader + 2); ++i) {
            const std::size_t header = sections + 40 * i;
            const std::uint32_t virtualSize = u32(header + 8);
            const std::uint32_t rawSize = u32(header + 16);
            const std::uint32_t rawStart = u32(header + 20);
            if (virtualSize > 0 && rawSize > virtualSize && rawStart + rawSize <= image_.size()) {
                std::string changed = image_;
                char& padding = changed[rawStart + virtualSize];
                padding = static_cast<char>(padding ^ 0x5a);
                return changed;
            }
        }
        ADD_FAILURE() << "no section has padding";
        return image_;
    }

    std::string WithChecksumZero(std::string image) const {
        image.replace(checksumOffset_, 4, 4, '\0');
        return image;
    }

    // Starts a copy named InsurLauncher.exe holding `image` as a caller of the launcher does,
    // dismisses any message box it shows with the box's OK button, and waits for its end.
    Outcome Run(const std::string& image) {
        Outcome outcome;
        const std::wstring launcher = folder_.File(L"InsurLauncher.exe");
        EXPECT_TRUE(test_support::WriteFileBytes(launcher, image));
        test_support::RunningProcess process(
            L"\"" + launcher + L"\" /insur \"" + source_ + L"\" /S", {{L"STANDIN_LOG", log_}});
        EXPECT_TRUE(process.started()) << process.startError();
        if (!process.started()) {
            return outcome;
        }
        const DWORD processId = ::GetProcessId(process.process());
        const DWORD deadline = ::GetTickCount() + 30000;
        while (process.IsRunning() && ::GetTickCount() < deadline) {
            if (const HWND box = test_support::FindDialogOf(processId)) {
                outcome.boxShown = true;
                outcome.caption = TextOf(box);
                outcome.texts = StaticTextsOf(box);
                const HWND ok = ::GetDlgItem(box, IDOK);
                outcome.dismissedWithOk = ok != nullptr && TextOf(ok) == L"OK";
                if (ok != nullptr) {
                    ::SendMessageTimeoutW(ok, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
                }
                break;
            }
            ::Sleep(20);
        }
        const test_support::RunResult result = process.Finish(30000);
        outcome.ended = !result.timedOut;
        outcome.exitCode = result.exitCode;
        return outcome;
    }

    bool CompanionStarted() const { return test_support::ReadFileBytes(log_).has_value(); }

    test_support::TempFolder folder_;
    std::string image_;
    std::size_t checksumOffset_ = 0;
    std::wstring source_;
    std::wstring log_;
};

TEST_F(IntegrityCheckEndToEnd, AChangedCopyShowsTheMessageAndEndsWithCodeZero) {
    const Outcome outcome = Run(WithPaddingByteChanged());
    ASSERT_TRUE(outcome.boxShown);
    EXPECT_EQ(outcome.caption, L"Error"); // the system's default caption under Wine
    EXPECT_EQ(outcome.texts,
              std::vector<std::wstring>{L"The file \"InsurLauncher.exe\" seems to be corrupt!"});
    EXPECT_TRUE(outcome.dismissedWithOk);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_FALSE(CompanionStarted());
}

TEST_F(IntegrityCheckEndToEnd, CopiesThatPassRunTheLauncher) {
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"unchanged", image_},
        {"changed, checksum field 0", WithChecksumZero(WithPaddingByteChanged())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(log_.c_str());
        const Outcome outcome = Run(c.image);
        EXPECT_FALSE(outcome.boxShown);
        EXPECT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.exitCode, 0u);
        // The launcher ran to the companion's start, which the stand-in records.
        EXPECT_TRUE(CompanionStarted());
    }
}

} // namespace
