/*
 * Both conversions call the Win32 API twice, first to measure the output, then to fill a string of
 * that size.
 */
#include "win/text_encoding.h"

namespace win {

std::wstring Decode(UINT codePage, std::string_view bytes) {
    // The API treats a zero length as an error, so empty input returns early.
    if (bytes.empty()) {
        return {};
    }
    const int size = static_cast<int>(bytes.size());
    // The explicit size keeps a terminator out of the count: UTF-8 bytes C3 A9 give 1.
    const int length = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), length);
    return text;
}

std::string Encode(UINT codePage, std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // A failed measurement yields 0, and so an empty result.
    const int length =
        ::WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
}

} // namespace win
