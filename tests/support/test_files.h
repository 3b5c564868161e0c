// Files and folders for the Windows tests: where the test programs are, temporary folders,
// whole-file reads and writes, and UTF-8 conversion.
#pragma once

#include "win/text_encoding.h"

#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The folder that holds the running test executable, without a trailing backslash. The build
// puts every Windows program and fixture there, so this is where tests find them.
std::wstring ModuleFolder();

// `name` in ModuleFolder(), for example SiblingPath(L"tracecap.exe").
std::wstring SiblingPath(std::wstring_view name);

// A new empty folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder's full path, without a trailing backslash; empty when it could not be made.
    const std::wstring& path() const { return path_; }

    // `name` inside the folder.
    std::wstring File(std::wstring_view name) const;

private:
    std::wstring path_;
};

// Replaces the file's content with `bytes`; false on failure.
bool WriteFileBytes(const std::wstring& path, std::string_view bytes);

// The file's whole content, or nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::wstring& path);

// UTF-16 to UTF-8 and back; invalid sequences become U+FFFD.
using win::FromUtf8;
using win::ToUtf8;

} // namespace test_support
