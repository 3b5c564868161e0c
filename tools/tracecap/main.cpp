// tracecap.exe COMMAND LINE...: runs a program as its debugger, prints each debug string the
// program sends as one UTF-8 line on standard output, and ends with the program's exit code.
//
// Exceptions are passed on to the program as unhandled. While a debugger is attached the
// system does not call a program's unhandled-exception filter, so crash-handling tests must
// not run their programs under tracecap.
#include "tools/tracecap/child_command.h"
#include "tools/tracecap/debug_session.h"
#include "tools/tracecap/text_output.h"

#include <span>
#include <string>

namespace {

constexpr int kUsageExitCode = 2;
constexpr int kCannotStartExitCode = 126;
constexpr int kLostChildExitCode = 125;

constexpr wchar_t kUsage[] =
    L"usage: tracecap.exe COMMAND LINE...\n"
    L"       tracecap.exe --cmdline-file FILE\n"
    L"Runs the command line (the rest of tracecap's own command line, verbatim; or the UTF-8\n"
    L"content of FILE; or the variable TRACECAP_CMDLINE when it is set) as its debugger and\n"
    L"prints each debug string of the program as one UTF-8 line. Ends with the program's\n"
    L"exit code, or 126 when it cannot be started.";

} // namespace

int wmain(int argc, wchar_t** argv) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);

    const tools::ChildCommand command = tools::ChooseChildCommand(
        ::GetCommandLineW(), std::span<const wchar_t* const>(argv + 1, argv + argc));
    if (command.status == tools::ChildCommandStatus::kUnreadable) {
        tools::WriteLine(err, L"tracecap: " + command.detail);
        return kUsageExitCode;
    }
    if (command.status == tools::ChildCommandStatus::kUsage) {
        tools::WriteLine(err, kUsage);
        return kUsageExitCode;
    }
    // The variable is meant for this tool alone; a traced tracecap must not start itself.
    ::SetEnvironmentVariableW(tools::kCommandLineVariable, nullptr);

    const tools::DebugRunResult result = tools::RunUnderDebugger(
        command.text, [out](std::wstring_view text) { tools::WriteLine(out, text); });
    if (!result.started) {
        tools::WriteLine(err, L"tracecap: cannot start: " + tools::SystemMessage(result.error) +
                                  L" (error " + std::to_wstring(result.error) + L")");
        return kCannotStartExitCode;
    }
    if (result.error != 0) {
        tools::WriteLine(err, L"tracecap: lost the program: " + tools::SystemMessage(result.error) +
                                  L" (error " + std::to_wstring(result.error) + L")");
        return kLostChildExitCode;
    }
    return static_cast<int>(result.exitCode);
}
