/*
 * Starts a child process with its standard output and error on pipes, gathers what it writes, and
 * ends it if it runs too long. The constructor sets up the pipes, the environment and the process;
 * WaitForOutput and Finish then poll, calling Collect to move pipe contents into buffers that last
 * as long as the object. Finish therefore also returns text that an earlier WaitForOutput
 * gathered. RunCommandLine joins start and finish in one call, while ScopedEnvironmentVariable
 * changes this process's own environment instead of building one for a child.
 */
#include "tests/support/process_runner.h"

#include <cwchar>

namespace test_support {
namespace {

// The exit code given to a child that ran out of time.
constexpr DWORD kTimedOutExitCode = 0xDEAD;

bool SameName(std::wstring_view a, std::wstring_view b) {
    // Environment variable names compare without regard to case.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Copies this process's entries except those named in `changes`, then appends the changes that
// hold a value, so a removal is simply an entry left out. With A=0, B=2 and C=3 here, setting A to
// 1 and removing B gives "C=3", "A=1", each zero-terminated, and one more zero to end the block.
std::vector<wchar_t> EnvironmentBlock(const std::vector<EnvironmentVariable>& changes) {
    std::vector<wchar_t> block;
    wchar_t* const current = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        // For an entry such as "=C:=C:\work" the search from index 1 finds the "=" at index 3, so
        // the name is "=C:".
        const std::wstring_view text(entry);
        // Names may begin with "=" (the per-drive current folders), so the separator is
        // looked for after the first character.
        const std::wstring_view name = text.substr(0, text.find(L'=', 1));
        bool replaced = false;
        for (const EnvironmentVariable& change : changes) {
            replaced = replaced || SameName(name, change.name);
        }
        if (!replaced) {
            block.insert(block.end(), text.begin(), text.end());
            block.push_back(L'\0');
        }
    }
    ::FreeEnvironmentStringsW(current);
    for (const EnvironmentVariable& change : changes) {
        if (change.value) {
            const std::wstring text = change.name + L"=" + *change.value;
            block.insert(block.end(), text.begin(), text.end());
            block.push_back(L'\0');
        }
    }
    // A block without entries still has to end in two zeros, so the one that would have closed the
    // last string is added here.
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Asks how much is waiting before each read, because ReadFile on an empty pipe would block for as
// long as a writer stays open.
void Drain(HANDLE pipe, std::string& into) {
    for (;;) {
        DWORD available = 0;
        // Fails once every writer has closed its end and the pipe is empty.
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            return;
        }
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!::ReadFile(pipe, chunk.data(), available, &read, nullptr)) {
            return;
        }
        into.append(chunk.data(), read);
    }
}

} // namespace

RunningProcess::RunningProcess(const std::wstring& commandLine,
                               const std::vector<EnvironmentVariable>& environment) {
    // Pipes and NUL are opened inheritable so that the child can use them; the read ends lose the
    // flag again further down, since only this process reads.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    HANDLE errorRead = nullptr;
    HANDLE errorWrite = nullptr;
    // When a pipe cannot be made, the error is kept in startError_ and process_ stays empty, which
    // is how Finish recognises a child that never started.
    if (!::CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) {
        startError_ = ::GetLastError();
        return;
    }
    outputPipe_.reset(outputRead);
    // This process's copies of the write ends last only until the constructor returns. Kept open,
    // they would count as writers and the pipes would never report that the child's side is
    // closed.
    const win::ScopedKernelHandle childOutput(outputWrite);
    if (!::CreatePipe(&errorRead, &errorWrite, &inheritable, 0)) {
        startError_ = ::GetLastError();
        return;
    }
    errorPipe_.reset(errorRead);
    const win::ScopedKernelHandle childErrors(errorWrite);
    ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
    const win::ScopedFileHandle childInput(::CreateFileW(L"NUL", GENERIC_READ,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                         &inheritable, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = outputWrite;
    startup.hStdError = errorWrite;

    // Without changes the block stays empty and null is passed below, which gives the child this
    // process's environment as it is.
    std::vector<wchar_t> block;
    if (!environment.empty()) {
        block = EnvironmentBlock(environment);
    }
    // CreateProcessW may write into the command line buffer, so it gets a copy of its own.
    std::wstring text = commandLine;
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          block.empty() ? nullptr : block.data(), nullptr, &startup, &info)) {
        startError_ = ::GetLastError();
        return;
    }
    ::CloseHandle(info.hThread);
    process_.reset(info.hProcess);
}

RunningProcess::~RunningProcess() {
    // Does nothing for a child that never started or has already ended. Termination is
    // asynchronous, hence the bounded wait after it.
    if (IsRunning()) {
        ::TerminateProcess(process_.get(), kTimedOutExitCode);
        ::WaitForSingleObject(process_.get(), 10000);
    }
}

bool RunningProcess::IsRunning() const {
    // A wait of zero only asks for the state: a time-out means that the process has not ended.
    return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

// Both pipes are emptied on each call, since a child that fills one of them stops in its write
// until someone reads.
void RunningProcess::Collect() {
    if (outputPipe_) {
        Drain(outputPipe_.get(), output_);
    }
    if (errorPipe_) {
        Drain(errorPipe_.get(), errors_);
    }
}

// Searches everything collected since the start, so text that arrived before the call counts too.
// The time limit is checked after the search, so even a limit of 0 makes one attempt.
bool RunningProcess::WaitForOutput(std::string_view text, DWORD timeoutMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        Collect();
        if (output_.find(text) != std::string::npos) {
            return true;
        }
        // What an ended child wrote is all in the pipe already.
        if (!IsRunning()) {
            // The child may have written between the Collect above and its end, so the pipe is
            // read once more before giving up.
            Collect();
            return output_.find(text) != std::string::npos;
        }
        if (::GetTickCount64() - start >= timeoutMs) {
            return false;
        }
        ::WaitForSingleObject(process_.get(), 5);
    }
}

RunResult RunningProcess::Finish(DWORD timeoutMs) {
    RunResult result;
    if (!process_) {
        result.startError = startError_;
        return result;
    }
    result.started = true;
    const ULONGLONG start = ::GetTickCount64();
    // Polling rather than reading to the end of the pipes: a descendant that inherited them
    // may keep them open after the child itself has ended.
    for (;;) {
        Collect();
        // The 5 ms wait is also the pause between polls, so the loop does not spin while the child
        // works.
        if (::WaitForSingleObject(process_.get(), 5) == WAIT_OBJECT_0) {
            break;
        }
        if (::GetTickCount64() - start >= timeoutMs) {
            ::TerminateProcess(process_.get(), kTimedOutExitCode);
            ::WaitForSingleObject(process_.get(), 10000);
            // The exit code read below is then normally kTimedOutExitCode, but timedOut is the
            // field that tells a time-out from a child's own code.
            result.timedOut = true;
            break;
        }
    }
    // Picks up what was written after the last Collect in the loop.
    Collect();
    ::GetExitCodeProcess(process_.get(), &result.exitCode);
    result.output = output_;
    result.errors = errors_;
    return result;
}

RunResult RunCommandLine(const std::wstring& commandLine,
                         const std::vector<EnvironmentVariable>& environment, DWORD timeoutMs) {
    RunningProcess process(commandLine, environment);
    return process.Finish(timeoutMs);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::wstring name,
                                                     const std::optional<std::wstring>& value)
    : name_(std::move(name)) {
    std::wstring previous(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(name_.c_str(), previous.data(),
                                                       static_cast<DWORD>(previous.size()));
        // On success the length leaves out the terminator; when the buffer is too small it is the
        // size needed, terminator included. A value of 300 characters first returns 301, and the
        // second call, with 301 units, returns 300 and ends the loop.
        if (length < previous.size()) {
            // A length of 0 means either an empty variable or none at all. The last error, cleared
            // before the call, tells them apart, so that the destructor restores an empty value as
            // empty and removes one that did not exist.
            hadValue_ = length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
            previous.resize(length);
            break;
        }
        previous.resize(length);
    }
    previous_ = std::move(previous);
    ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    ::SetEnvironmentVariableW(name_.c_str(), hadValue_ ? previous_.c_str() : nullptr);
}

} // namespace test_support
