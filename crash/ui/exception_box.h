// The exception box: the window that tells the user about a failure and shows its bug report
// while the report's sections are computed.
#pragma once

#include "crash/ui/report_source.h"

#include <string>

namespace crash {

// The box's texts, null-terminated and owned by the caller for as long as the box is open.
struct ExceptionBoxTexts {
    const char16_t* title = u"";       // the executable's file name with its extension
    const char16_t* message = u"";     // beside the error glyph, word-wrapped
    const char16_t* closeButton = u""; // the only button's label
};

// Shows the exception box, runs its message loop on the calling thread and returns when the user
// has closed it: with the button, Enter, Esc, the close box or Alt+F4, all of which count as the
// button. While it is open the box shows `source`'s report, refreshed as sections complete, and
// Ctrl+C, wherever the focus is, copies the report as far as computed to the clipboard.
// `reportBuffer` receives every snapshot of the report and `shownBuffer` a copy of what the box
// shows, which the next snapshot is compared with; reserve both ahead of a failure. Once the box
// is on screen it calls source.Shown() (not when it is closed before). Returns false when
// the box could not be created (no desktop), at once, without calling it.
bool ShowExceptionBox(const ExceptionBoxTexts& texts, ReportSource& source,
                      std::u16string& reportBuffer, std::u16string& shownBuffer);

} // namespace crash
