// Line breaks as the Win32 edit control and the clipboard's text format want them. Portable:
// no Win32 here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// How many code units `text` has once every lone LF and lone CR has become CR LF.
std::size_t CrLfLength(std::u16string_view text);

// Copies `text` into `out` with every lone LF and lone CR turned into CR LF; `out` has room for
// CrLfLength(text) code units. Returns that length.
std::size_t CopyWithCrLf(std::u16string_view text, char16_t* out);

// Turns every lone LF and lone CR of `text` into CR LF in place, growing the string only by
// what the new CRs and LFs need (nothing is allocated when its capacity suffices).
void ExpandToCrLf(std::u16string& text);

} // namespace core
