// Conversions between UTF-16 and the system's 8-bit encodings, for the code that may allocate.
#pragma once

#include "win/windows_api.h"

#include <string>
#include <string_view>

namespace win {

// `bytes` in the code page (CP_ACP, CP_UTF8, ...) as UTF-16; invalid sequences are replaced.
std::wstring Decode(UINT codePage, std::string_view bytes);

// `text` in the code page; characters it cannot hold are replaced.
std::string Encode(UINT codePage, std::wstring_view text);

inline std::wstring FromUtf8(std::string_view bytes) {
    return Decode(CP_UTF8, bytes);
}
inline std::string ToUtf8(std::wstring_view text) {
    return Encode(CP_UTF8, text);
}

} // namespace win
