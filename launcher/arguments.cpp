#include "launcher/arguments.h"

#include "core/command_line.h"
#include "win/wide.h"

#include <vector>

namespace launcher {

std::size_t ArgumentCount() {
    return core::ArgumentCount(win::FromWide(::GetCommandLineW()));
}

std::u16string Argument(std::size_t index) {
    return core::Argument(win::FromWide(::GetCommandLineW()), index);
}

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
            return win::FromWide(buffer.data(), length);
        }
    }
    return {};
}

} // namespace launcher
