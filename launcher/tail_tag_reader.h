// Reads the tag from the tail of the source file.
#pragma once

#include <string>

namespace launcher {

// The text of the file's last 512 bytes when it mentions "insur", else empty; traces the
// window whenever it could be read. Never fails outward.
std::u16string ReadTailText(const std::u16string& path);

// "/insur=" and the tag's value from the file's tail, or empty. Never fails outward.
std::u16string ExtractInsurSwitch(const std::u16string& path);

} // namespace launcher
