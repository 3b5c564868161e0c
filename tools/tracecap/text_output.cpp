/*
 * Writes lines of text to a console, pipe or file, and turns system error codes into text that
 * fits on such a line.
 */
#include "tools/tracecap/text_output.h"

#include "win/text_encoding.h"

namespace tools {

void WriteLine(HANDLE handle, std::wstring_view text) {
    std::wstring line(text);
    line += L'\n';
    DWORD mode = 0;
    // This call succeeds only for a console handle, which makes it the test for choosing UTF-16
    // over UTF-8 bytes.
    if (::GetConsoleMode(handle, &mode)) {
        DWORD written = 0;
        ::WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    const std::string bytes = win::ToUtf8(line);
    std::size_t done = 0;
    // One write may take only part of the bytes, so the rest is offered again until a write fails
    // or makes no progress.
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

std::wstring SystemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    // Inserts such as %1 stay as they are, because no arguments are supplied for them. On failure
    // the buffer stays null and the text empty.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", buffer ? length : 0);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace tools
