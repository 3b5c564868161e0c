#include "launcher/arguments.h"

#include "core/launch/command_line.h"
#include "win/wide.h"

namespace launcher {

std::size_t ArgumentCount() {
    return core::ArgumentCount(win::FromWide(::GetCommandLineW()));
}

std::u16string Argument(std::size_t index) {
    return core::Argument(win::FromWide(::GetCommandLineW()), index);
}

} // namespace launcher
