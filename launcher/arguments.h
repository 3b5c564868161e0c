// The process's arguments, read from the system each time they are asked for.
#pragma once

#include "win/windows_api.h"

#include <cstddef>
#include <string>

namespace launcher {

// The number of arguments after the program token of GetCommandLineW.
std::size_t ArgumentCount();

// Argument `index` (1 or more) of GetCommandLineW, or empty when there are fewer.
std::u16string Argument(std::size_t index);

} // namespace launcher
