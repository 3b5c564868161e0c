#include "core/launch/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(FileNameOf, KeepsTheNameAndExtensionWithoutTheFolder) {
    const struct {
        std::u16string_view path;
        std::u16string_view expected;
    } cases[] = {
        {u"C:\\Program Files\\Zelvo\\InsurLauncher.exe", u"InsurLauncher.exe"},
        {u"\\\\?\\C:\\long\\path\\InsurLauncher.exe", u"InsurLauncher.exe"},
        {u"\\\\server\\share\\Launcher.v2.exe", u"Launcher.v2.exe"},
        {u"C:InsurLauncher.exe", u"InsurLauncher.exe"},
        {u"C:/mixed\\slashes/InsurLauncher.exe", u"InsurLauncher.exe"},
        {u"InsurLauncher.exe", u"InsurLauncher.exe"},
        {u"C:\\folder\\", u""},
        {u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(core::FileNameOf(c.path), c.expected);
    }
}

TEST(FolderOf, KeepsEverythingUpToTheLastSeparator) {
    const struct {
        std::u16string_view path;
        std::u16string_view expected;
    } cases[] = {
        {u"C:\\Program Files\\Zelvo\\InsurLauncher.exe", u"C:\\Program Files\\Zelvo\\"},
        {u"C:/mixed\\slashes/InsurLauncher.exe", u"C:/mixed\\slashes/"},
        {u"C:InsurLauncher.exe", u"C:"},
        {u"InsurLauncher.exe", u""},
        {u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(core::FolderOf(c.path), c.expected);
    }
}

} // namespace
