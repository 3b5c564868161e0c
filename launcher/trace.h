// The debugger output channel, the launcher's only log.
#pragma once

#include <string>

namespace launcher {

// Sends `text` unchanged, with one OutputDebugStringW call.
void TraceDebug(const std::u16string& text);

} // namespace launcher
