// Composition of the companion's path and command line from the launcher's arguments.
#pragma once

#include <string>
#include <string_view>

namespace core {

inline constexpr std::u16string_view kFallbackSwitch = u"/insur=other";
inline constexpr std::u16string_view kCompanionFileName = u"ZelvoInsur.exe";

// The switch to pass on: `insurSwitch` itself, or the fallback when nothing but characters of
// code 32 or less would remain of it.
std::u16string SwitchOrFallback(std::u16string_view insurSwitch);

// The companion's command line. A tag value holding a character of code 32 or less is put in
// double quotes, so that it reaches the companion as one argument instead of several.
std::u16string ComposeCompanionParameters(std::u16string_view insurSwitch,
                                          std::u16string_view extraArguments);

// The launcher's own folder (up to and including the last '\' or ':') and the companion's name.
std::u16string ComposeCompanionPath(std::u16string_view modulePath);

} // namespace core
