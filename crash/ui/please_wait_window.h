// The please-wait window: shown after the exception box has been closed while the bug report
// is still being completed.
#pragma once

#include "crash/ui/report_source.h"

#include <cstdint>

namespace crash {

// The window's texts, null-terminated and owned by the caller while the window is open.
struct PleaseWaitTexts {
    const char16_t* title = u"";
    const char16_t* text = u"";
};

// Returns once `source` is complete, or once `limitMs` have passed without that. When it is not
// complete yet, shows the please-wait window meanwhile, checks every 50 ms and handles the
// calling thread's messages in between, so the window stays responsive; the user cannot close
// it. Returns whether the window was needed. Without a desktop it still waits, without the
// window.
bool WaitUntilComplete(const PleaseWaitTexts& texts, ReportSource& source, std::uint32_t limitMs);

} // namespace crash
