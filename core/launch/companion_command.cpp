#include "core/launch/companion_command.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::u16string_view kSwitchPrefix = u"/insur=";

bool IsBlank(char16_t c) {
    return c <= u' ';
}

// The value's characters up to and including its last one of code 32 or less go in double
// quotes, so that the value stays one argument under both rules a companion may split by: the
// launcher's own, which takes every such character for a separator and knows no escape, and the
// C run-time's (CommandLineToArgvW), which separates at blanks and tabs only and reads
// backslashes in front of a quote as escapes. The closing quote then follows a character of code
// 32 or less, never a backslash, and what comes after it holds no blank and no quote. Quoting
// the whole value would give a trailing backslash to the closing quote.
std::u16string QuotedSwitch(std::u16string_view insurSwitch) {
    if (!insurSwitch.starts_with(kSwitchPrefix)) {
        return std::u16string(insurSwitch);
    }
    const std::u16string_view value = insurSwitch.substr(kSwitchPrefix.size());
    const auto lastBlank = std::find_if(value.rbegin(), value.rend(), IsBlank);
    if (lastBlank == value.rend()) {
        return std::u16string(insurSwitch);
    }
    const std::size_t quotedLength = static_cast<std::size_t>(value.rend() - lastBlank);
    std::u16string quoted(kSwitchPrefix);
    quoted += u'"';
    quoted += value.substr(0, quotedLength);
    quoted += u'"';
    quoted += value.substr(quotedLength);
    return quoted;
}

} // namespace

std::u16string SwitchOrFallback(std::u16string_view insurSwitch) {
    if (std::all_of(insurSwitch.begin(), insurSwitch.end(), IsBlank)) {
        return std::u16string(kFallbackSwitch);
    }
    return std::u16string(insurSwitch);
}

std::u16string ComposeCompanionParameters(std::u16string_view insurSwitch,
                                          std::u16string_view extraArguments) {
    std::u16string parameters = QuotedSwitch(insurSwitch);
    parameters += u' ';
    parameters += extraArguments;
    parameters += u" /regkeynameinsur=\"Zelvo Data Recovery\"";
    parameters += u" /writeregWow6432Node=0";
    return parameters;
}

std::u16string ComposeCompanionPath(std::u16string_view modulePath) {
    const std::size_t separator = modulePath.find_last_of(u"\\:");
    std::u16string path(separator == std::u16string_view::npos
                            ? std::u16string_view()
                            : modulePath.substr(0, separator + 1));
    path += kCompanionFileName;
    return path;
}

std::size_t ShellCommandLineLength(std::u16string_view file, std::u16string_view parameters) {
    return 1 + file.size() + 1 + 1 + parameters.size();
}

bool ShellCommandLineFits(std::u16string_view file, std::u16string_view parameters) {
    return ShellCommandLineLength(file, parameters) <= kMaxCommandLineLength;
}

} // namespace core
