#include "win/module_path.h"

#include "win/wide.h"

#include <vector>

namespace win {

std::u16string ModulePath(ModuleFileNameFunction moduleFileName) {
    // A result that fills the whole buffer may have been cut, so grow until it does not.
    // Paths stop at 32767 characters, which bounds the loop.
    constexpr DWORD kLargestPath = 32768;
    for (DWORD size = MAX_PATH + 1; size <= 2 * kLargestPath; size *= 2) {
        std::vector<wchar_t> buffer(size);
        const DWORD length = moduleFileName(nullptr, buffer.data(), size);
        if (length == 0) {
            return {};
        }
        if (length < size) {
            return FromWide(buffer.data(), length);
        }
    }
    return {};
}

std::u16string ExtendedLengthPath(std::u16string_view path) {
    // Below MAX_PATH (the terminating NUL included) every file function takes the path as it
    // is; the prefix would only switch off the system's clean-up of '/' and "." parts.
    if (path.size() < MAX_PATH) {
        return std::u16string(path);
    }
    const bool isDrivePath =
        path.size() >= 3 && path[1] == u':' && path[2] == u'\\' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (isDrivePath) {
        return u"\\\\?\\" + std::u16string(path);
    }
    // "\\server\share\...", but not the device forms "\\?\..." and "\\.\...".
    const bool isUncPath =
        path.starts_with(u"\\\\") && path[2] != u'?' && path[2] != u'.' && path[2] != u'\\';
    if (isUncPath) {
        return u"\\\\?\\UNC\\" + std::u16string(path.substr(2));
    }
    return std::u16string(path);
}

} // namespace win
