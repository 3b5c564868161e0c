/*
 * Picks the child's command line from the first source that applies and returns it with a status.
 * An environment variable comes first, then a file named by an option, then the tail of this
 * process's own command line. The file's bytes are read whole, stripped of a byte-order mark and
 * one final line break, and converted to UTF-16. A source without any text ends as kUsage, the
 * default status of ChildCommand, while a failing system call on the file ends as kUnreadable with
 * a message.
 */
#include "tools/tracecap/child_command.h"

#include "tools/tracecap/text_output.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <string>

namespace tools {
namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// Gives an empty string both for a variable that is not set and for one that is set but empty; the
// caller treats the two alike.
std::wstring EnvironmentValue(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return {};
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // When the buffer is too small, the returned length counts the terminating NUL; on success
        // it does not. A value of 300 characters first yields 301, the buffer grows to 301, and
        // the second call returns 300, which fits. Looping also covers a value that grows between
        // two calls.
        value.resize(length);
    }
}

ChildCommand Unreadable(const wchar_t* path, DWORD error) {
    return {ChildCommandStatus::kUnreadable,
            {},
            L"cannot read " + std::wstring(path) + L": " + SystemMessage(error) + L" (error " +
                std::to_wstring(error) + L")"};
}

ChildCommand ReadCommandFile(const wchar_t* path) {
    const win::ScopedFileHandle file(::CreateFileW(path, GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return Unreadable(path, ::GetLastError());
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr)) {
            return Unreadable(path, ::GetLastError());
        }
        // A successful read of zero bytes marks the end of the file.
        if (read == 0) {
            break;
        }
        bytes.append(chunk, read);
    }

    // Editors that save UTF-8 may put a byte-order mark first; it is no part of the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.erase(0, 3);
    }
    // Only one line break goes, so a text ending in two keeps the first.
    if (bytes.ends_with("\r\n")) {
        bytes.resize(bytes.size() - 2);
    } else if (bytes.ends_with("\n")) {
        bytes.pop_back();
    }
    if (bytes.empty()) {
        return {};
    }
    // Malformed UTF-8 makes the call fail instead of being replaced, so an altered command line is
    // never started. With an explicit byte count, the returned length includes no NUL.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                             static_cast<int>(bytes.size()), nullptr, 0);
    if (length == 0) {
        return Unreadable(path, ::GetLastError());
    }
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                          static_cast<int>(bytes.size()), text.data(), length);
    return {ChildCommandStatus::kFound, std::move(text), {}};
}

} // namespace

std::wstring_view AfterProgramToken(std::wstring_view commandLine) {
    std::size_t pos = 0;
    if (!commandLine.empty() && commandLine[0] == L'"') {
        pos = commandLine.find(L'"', 1);
        // Without a closing quote the whole line counts as the program token and nothing is left.
        // Otherwise `"C:\a b\t.exe" x "y z"` gives `x "y z"`, its quotes intact.
        pos = pos == std::wstring_view::npos ? commandLine.size() : pos + 1;
    } else {
        while (pos < commandLine.size() && !IsBlank(commandLine[pos])) {
            ++pos;
        }
    }
    while (pos < commandLine.size() && IsBlank(commandLine[pos])) {
        ++pos;
    }
    return commandLine.substr(pos);
}

ChildCommand ChooseChildCommand(std::wstring_view ownCommandLine,
                                std::span<const wchar_t* const> arguments) {
    if (std::wstring text = EnvironmentValue(kCommandLineVariable); !text.empty()) {
        return {ChildCommandStatus::kFound, std::move(text), {}};
    }
    if (!arguments.empty() && std::wstring_view(arguments[0]) == kCommandLineFileOption) {
        // The option takes exactly one file name; a missing one or anything after it is a usage
        // error.
        if (arguments.size() != 2) {
            return {};
        }
        return ReadCommandFile(arguments[1]);
    }
    // Cut from the raw command line rather than joined from `arguments`, where the quoting has
    // already been parsed away.
    const std::wstring_view rest = AfterProgramToken(ownCommandLine);
    if (rest.empty()) {
        return {};
    }
    return {ChildCommandStatus::kFound, std::wstring(rest), {}};
}

} // namespace tools
