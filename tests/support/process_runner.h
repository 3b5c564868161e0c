// Runs a program with an exact command line and captures what it writes, for the tests that
// drive the shipped programs and their fixtures.
#pragma once

#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// An environment variable for a child: set to `value` (which may be empty), or removed from
// the child's environment when `value` holds nothing.
struct EnvironmentVariable {
    std::wstring name;
    std::optional<std::wstring> value;
};

// How a finished run went. `output` and `errors` are the bytes the child wrote to its standard
// output and standard error (UTF-8 for the project's programs).
struct RunResult {
    bool started = false;
    DWORD startError = 0;  // GetLastError of the failed CreateProcessW
    bool timedOut = false; // the child was terminated because it ran out of time
    DWORD exitCode = 0;
    std::string output;
    std::string errors;
};

// A child started with an exact command line (CreateProcessW with no application name, so
// nothing re-quotes the text), its standard output and error connected to pipes, standard
// input to NUL, and this process's environment with `environment` applied.
//
// The child inherits the handles that are inheritable at the moment of the start; the tests
// are single-threaded and create their pipes right here, so it inherits only those.
class RunningProcess {
public:
    RunningProcess(const std::wstring& commandLine,
                   const std::vector<EnvironmentVariable>& environment = {});
    // Terminates a child that is still running, so that a failed test leaves nothing behind.
    ~RunningProcess();

    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    DWORD startError() const { return startError_; }
    HANDLE process() const { return process_.get(); }

    // True while the child has not ended.
    bool IsRunning() const;

    // Collects output until the standard output contains `text`; false when the time ran out
    // or the child ended first without writing it.
    bool WaitForOutput(std::string_view text, DWORD timeoutMs);

    // The standard output collected so far.
    const std::string& output() const { return output_; }

    // Waits for the child's end, terminating it when `timeoutMs` runs out, and returns the
    // result with all the output it wrote.
    RunResult Finish(DWORD timeoutMs);

private:
    // Moves whatever the pipes hold into the buffers without blocking.
    void Collect();

    win::ScopedKernelHandle process_;
    win::ScopedKernelHandle outputPipe_;
    win::ScopedKernelHandle errorPipe_;
    DWORD startError_ = 0;
    std::string output_;
    std::string errors_;
};

// Runs `commandLine` to its end (see RunningProcess) and returns how it went.
RunResult RunCommandLine(const std::wstring& commandLine,
                         const std::vector<EnvironmentVariable>& environment = {},
                         DWORD timeoutMs = 60000);

// Sets a variable of this process for the lifetime of the object (nothing removes it) and
// then restores what was there before. For children started by APIs that take no
// environment, such as ShellExecuteExW.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::wstring name_;
    bool hadValue_ = false;
    std::wstring previous_;
};

} // namespace test_support
