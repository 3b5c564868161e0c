/*
 * Forwards each trace text to the debugger output, adding no line break.
 */
#include "launcher/trace.h"

#include "win/wide.h"
#include "win/windows_api.h"

namespace launcher {

void TraceDebug(const std::u16string& text) {
    ::OutputDebugStringW(win::Wide(text));
}

} // namespace launcher
