#include "win/module_path.h"

#include "core/launch/path.h"

#include <algorithm>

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
    std::u16string buffer(path.size() + 8, u'\0'); // room for "\\?\UNC\" and the NUL
    std::copy(path.begin(), path.end(), buffer.begin());
    buffer.resize(core::ExtendLongPath(buffer, path.size()));
    return buffer;
}

} // namespace win
