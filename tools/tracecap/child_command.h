// Which command line tracecap starts: the caller's exact text, taken from wherever it survives
// the caller's quoting.
#pragma once

#include <span>
#include <string>

namespace tools {

// What ChooseChildCommand found.
enum class ChildCommandStatus {
    kFound,      // `text` holds the command line to start
    kUsage,      // no command line was given, or the options are malformed
    kUnreadable, // the command-line file could not be read; `detail` says why
};

// The chosen command line, or why there is none.
struct ChildCommand {
    ChildCommandStatus status = ChildCommandStatus::kUsage;
    std::wstring text;
    std::wstring detail;
};

// The variable that, when set and not empty, holds the child's command line.
inline constexpr wchar_t kCommandLineVariable[] = L"TRACECAP_CMDLINE";

// The option whose argument names a UTF-8 file holding the child's command line.
inline constexpr wchar_t kCommandLineFileOption[] = L"--cmdline-file";

// Chooses the child's command line, in this order: the TRACECAP_CMDLINE variable; the content
// of the file named after --cmdline-file when that is the first of `arguments`; the rest of
// `ownCommandLine` after its program token and the blanks after that.
ChildCommand ChooseChildCommand(std::wstring_view ownCommandLine,
                                std::span<const wchar_t* const> arguments);

// The text of `commandLine` after its program token (quoted, or up to the first blank) and
// the blanks that follow, exactly as it stands.
std::wstring_view AfterProgramToken(std::wstring_view commandLine);

} // namespace tools
