#include "core/launch/path.h"

#include <algorithm>

namespace core {

std::u16string_view FileNameOf(std::u16string_view path) noexcept {
    const std::size_t separator = path.find_last_of(kPathSeparators);
    return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

std::u16string_view FolderOf(std::u16string_view path) noexcept {
    const std::size_t separator = path.find_last_of(kPathSeparators);
    return separator == std::u16string_view::npos ? std::u16string_view()
                                                  : path.substr(0, separator + 1);
}

std::size_t ExtendLongPath(std::span<char16_t> buffer, std::size_t length) noexcept {
    constexpr std::size_t kMaxPath = 260;
    const std::u16string_view path(buffer.data(), std::min(length, buffer.size()));
    if (path.size() < kMaxPath || path.starts_with(u"\\\\?\\")) {
        return length;
    }
    const bool isDrivePath =
        path[1] == u':' && path[2] == u'\\' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    // "\\server\share\...", but not the device forms "\\?\..." and "\\.\...".
    const bool isSharePath =
        path.starts_with(u"\\\\") && path[2] != u'.' && path[2] != u'?' && path[2] != u'\\';
    std::u16string_view prefix;
    std::size_t replaced = 0; // characters at the start that the prefix stands in for
    if (isDrivePath) {
        prefix = u"\\\\?\\";
    } else if (isSharePath) {
        prefix = u"\\\\?\\UNC\\";
        replaced = 2;
    } else {
        return length;
    }
    const std::size_t newLength = length - replaced + prefix.size();
    if (newLength + 1 > buffer.size()) {
        return length;
    }
    std::copy_backward(buffer.begin() + static_cast<std::ptrdiff_t>(replaced),
                       buffer.begin() + static_cast<std::ptrdiff_t>(length + 1),
                       buffer.begin() + static_cast<std::ptrdiff_t>(newLength + 1));
    std::copy(prefix.begin(), prefix.end(), buffer.begin());
    return newLength;
}

} // namespace core
