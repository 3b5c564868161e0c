// Composition of the companion's path and command line from the launcher's arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::u16string_view kFallbackSwitch = u"/insur=other";
inline constexpr std::u16string_view kCompanionFileName = u"ZelvoInsur.exe";

// The switch to pass on: `insurSwitch` itself, or the fallback when nothing but characters of
// code 32 or less would remain of it.
std::u16string SwitchOrFallback(std::u16string_view insurSwitch);

// The companion's command line: the switch, a blank, `extraArguments` as they are, then the
// fixed switches. A tag value holding a character of code 32 or less is quoted from its start
// up to and including the last such character (`/insur="C:\Program "Files\`), so that it
// reaches the companion as one argument, and the switches after it unchanged, whether the
// companion splits its command line by the launcher's rule (core/command_line.h) or by the C
// run-time's (CommandLineToArgvW), where a backslash in front of the closing quote would escape
// it.
std::u16string ComposeCompanionParameters(std::u16string_view insurSwitch,
                                          std::u16string_view extraArguments);

// The longest command line, in UTF-16 code units, that a new process receives whole: 32,767
// with its terminating zero (a counted string of at most 65,535 bytes). Windows refuses a longer
// one; Wine passes its first 32,766 characters and drops the rest.
inline constexpr std::size_t kMaxCommandLineLength = 32766;

// The length of the command line the shell builds to start `file` with `parameters`: the
// file's path in double quotes, a blank, then the parameters.
std::size_t ShellCommandLineLength(std::u16string_view file, std::u16string_view parameters);

// Whether that command line reaches the started program whole.
bool ShellCommandLineFits(std::u16string_view file, std::u16string_view parameters);

// The launcher's own folder (up to and including the last '\' or ':') and the companion's name.
std::u16string ComposeCompanionPath(std::u16string_view modulePath);

} // namespace core
