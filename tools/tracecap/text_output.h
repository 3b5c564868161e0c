// tracecap's output: whole lines, UTF-8 for pipes and files, so that a reader on any system
// gets the characters the child sent.
#pragma once

#include "win/windows_api.h"

#include <string>
#include <string_view>

namespace tools {

// Writes `text` and a line feed to `handle` at once, with nothing buffered in between, so a
// reader sees each line as soon as it is written. A console gets the UTF-16 text itself.
void WriteLine(HANDLE handle, std::wstring_view text);

// The system's text for an error code, without its trailing line break.
std::wstring SystemMessage(DWORD error);

} // namespace tools
