/*
 * Gives tests a place for their files and simple ways to fill and read them. TempFolder makes a
 * uniquely named folder, hands out paths inside it, and on destruction calls RemoveTree until the
 * folder is gone or the attempts run out. ModuleFolder and SiblingPath locate files next to the
 * running executable. The byte functions handle whole files and report failure through their
 * return value.
 */
#include "tests/support/test_files.h"

#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <atomic>
#include <vector>

namespace test_support {
namespace {

// Removes `folder` and everything below it; false when something could not be removed.
bool RemoveTree(const std::wstring& folder) {
    // Failures inside the loop are not checked one by one: whatever remains makes the final
    // RemoveDirectoryW fail. Files lose their attributes first because DeleteFileW refuses
    // read-only ones.
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = folder + L"\\" + name;
            // A junction is removed itself, never followed.
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(path);
            } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                ::RemoveDirectoryW(path.c_str());
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    // A folder that is already gone counts as removed.
    return ::RemoveDirectoryW(folder.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

} // namespace

std::wstring ModuleFolder() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A path that does not fit is cut off and the returned length equals the buffer size, so
        // only a smaller length is a complete path. The buffer grows from 261 to 522 units and so
        // on.
        if (length < buffer.size()) {
            const std::wstring path(buffer.data(), length);
            return path.substr(0, path.find_last_of(L"\\/"));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring SiblingPath(std::wstring_view name) {
    return ModuleFolder() + L"\\" + std::wstring(name);
}

TempFolder::TempFolder() {
    // Shared by all TempFolder objects in the process, so two made within the same clock tick
    // still get different names.
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // GetTempPathW ends its result with a backslash, so the name is appended directly.
        const std::wstring candidate =
            std::wstring(temp, length) + L"insur-test-" + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount());
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            // The temporary folder may be given in short (8.3) form; tests compare the paths
            // that programs report, which are long.
            std::vector<wchar_t> full(32768);
            const DWORD fullLength =
                ::GetLongPathNameW(candidate.c_str(), full.data(), static_cast<DWORD>(full.size()));
            // If the long form cannot be had, the path as created is used, which still names the
            // same folder.
            path_ = fullLength > 0 && fullLength < full.size()
                        ? std::wstring(full.data(), fullLength)
                        : candidate;
            return;
        }
        // Only a name already taken is worth another attempt; any other error leaves path_ empty.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return;
        }
    }
}

TempFolder::~TempFolder() {
    // This check must stay: with an empty path RemoveTree would search "\*", the root of the
    // current drive.
    if (path_.empty()) {
        return;
    }
    // A program that has just ended may still hold its files for a moment.
    for (int attempt = 0; attempt < 40 && !RemoveTree(path_); ++attempt) {
        ::Sleep(50);
    }
}

std::wstring TempFolder::File(std::wstring_view name) const {
    return path_ + L"\\" + std::wstring(name);
}

bool WriteFileBytes(const std::wstring& path, std::string_view bytes) {
    const win::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    // WriteFile may accept fewer bytes than offered, so the loop continues from what was written.
    // With no bytes it does not run, and CREATE_ALWAYS has already left an empty file.
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &written, nullptr)) {
            return false;
        }
        done += written;
    }
    return true;
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
    // Sharing everything lets a test read a file that a program still has open, provided that
    // program's own sharing mode permits reading.
    const win::ScopedFileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::nullopt;
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr)) {
            return std::nullopt;
        }
        // A successful read of zero bytes marks the end of the file, so an empty file gives an
        // empty string and not nullopt.
        if (read == 0) {
            return bytes;
        }
        bytes.append(chunk, read);
    }
}

} // namespace test_support
