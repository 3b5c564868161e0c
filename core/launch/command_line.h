// The platform's command-line splitting rule, on which the launcher's dispatch relies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The number of arguments after the program token, up to the first one that comes out empty.
std::size_t ArgumentCount(std::u16string_view commandLine);

// Argument `index` (1 or more) after the program token, or empty when there are fewer.
std::u16string Argument(std::u16string_view commandLine, std::size_t index);

} // namespace core
