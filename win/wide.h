// Bridges the core's UTF-16 strings and the Win32 API's wide strings, which on this platform are
// the same 16-bit code units: views in either direction cost nothing and allocate nothing.
#pragma once

#include <string>
#include <string_view>

namespace win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

inline const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

inline const wchar_t* Wide(const std::u16string& text) {
    return Wide(text.c_str());
}

inline std::wstring_view WideView(std::u16string_view text) {
    return {Wide(text.data()), text.size()};
}

inline std::u16string_view Utf16View(const wchar_t* text, std::size_t length) {
    return {reinterpret_cast<const char16_t*>(text), length};
}

inline std::u16string_view Utf16View(const wchar_t* text) {
    return Utf16View(text, std::char_traits<wchar_t>::length(text));
}

inline std::u16string FromWide(const wchar_t* text, std::size_t length) {
    return std::u16string(Utf16View(text, length));
}

inline std::u16string FromWide(const wchar_t* text) {
    return std::u16string(Utf16View(text));
}

} // namespace win
